#include "source_face.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include "limits.hpp"

namespace native {

std::optional<TableExtent> budgetedTable(const TableDirectory& dir, hb_tag_t tag) noexcept {
  const TableRecord* record = findTable(dir, tag);
  if (!record) return std::nullopt;
  const std::uint64_t length = std::min(record->Length, tableBudget(tag));
  if (length == 0) return std::nullopt;
  return TableExtent{record->Offset, length};
}

SourceFace::SourceFace(Source& source, const TableDirectory& dir)
    : source_(source), dir_(dir), face_(hb_face_create_for_tables(&referenceTable, this, nullptr)) {
  if (face_.get() == hb_face_get_empty()) throw std::bad_alloc();
}

Blob SourceFace::table(hb_tag_t tag) {
  Blob blob{hb_face_reference_table(face_.get(), tag)};
  throwIfTableMissed();
  return blob;
}

void SourceFace::throwIfTableMissed() {
  if (!outOfMemory_) return;
  outOfMemory_ = false;
  throw std::bad_alloc();
}

// Bytes in memory are lent to the blob, which dies before the source does;
// bytes read from the file are owned by it.
hb_blob_t* SourceFace::referenceTable(hb_face_t*, hb_tag_t tag, void* self) noexcept {
  auto& face = *static_cast<SourceFace*>(self);
  const auto extent = budgetedTable(face.dir_, tag);
  if (!extent) return nullptr;
  const auto [offset, length] = *extent;
  try {
    Bytes bytes;
    hb_blob_t* blob = nullptr;
    if (auto inMemory = face.source_.view(offset, length)) {
      bytes = *inMemory;
      blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                            HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    } else {
      auto owned = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(length));
      bytes = Bytes(owned.get(), face.source_.copy(offset, {owned.get(), static_cast<std::size_t>(length)}));
      blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                            HB_MEMORY_MODE_READONLY, owned.get(),
                            [](void* data) { delete[] static_cast<unsigned char*>(data); });
      owned.release();  // the blob deletes it, even when it could not be made
    }
    if (blob == hb_blob_get_empty() && !bytes.empty()) face.outOfMemory_ = true;
    return blob;
  } catch (...) {
    face.outOfMemory_ = true;
    return nullptr;
  }
}

}  // namespace native
