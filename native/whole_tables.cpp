#include "whole_tables.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "limits.hpp"

namespace native {

namespace {

// Mapped memory for large tables, kept for the previews running beside or
// right after, up to MaxKeptTableBytes in all, while any preview runs.
// Fresh pages cost a fault each as they are filled, several times the read
// itself for a CJK face's CFF; memory given back to the allocator instead
// would stay with each thread that made a preview, without bound. Once no
// preview runs, every kept region goes back to the system, so that a burst
// leaves the process its size at rest. Any thread may take and give.
class TablePages {
 public:
  struct Region {
    void* Data = nullptr;
    std::size_t Capacity = 0;
  };

  // A region of at least length bytes; throws std::bad_alloc when there is
  // no memory for one.
  static Region take(std::size_t length) {
    {
      const std::lock_guard lock(mutex_);
      auto best = kept_.end();
      for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->Capacity >= length && (best == kept_.end() || it->Capacity < best->Capacity)) best = it;
      if (best != kept_.end()) {
        const Region region = *best;
        keptBytes_ -= region.Capacity;
        kept_.erase(best);
        return region;
      }
    }
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Filled at once and dropped whole: a fault each 2 MiB rather than each
    // 4 KiB fills fresh pages about as fast as kept ones (1.6 ms for a CJK
    // face's CFF rather than 11). Only a hint; without it, pages are small.
    (void)::madvise(mapped, length, MADV_HUGEPAGE);
#endif
    return {mapped, length};
  }

  static void give(Region region) noexcept {
    {
      const std::lock_guard lock(mutex_);
      if (users_ > 0 && keptBytes_ + region.Capacity <= MaxKeptTableBytes) {
        try {
          kept_.push_back(region);
          keptBytes_ += region.Capacity;
          return;
        } catch (...) {
          // Not kept, then.
        }
      }
    }
    ::munmap(region.Data, region.Capacity);
  }

  static void use() noexcept {
    const std::lock_guard lock(mutex_);
    ++users_;
  }

  // The last user gives every kept region back.
  static void leave() noexcept {
    std::vector<Region> released;
    {
      const std::lock_guard lock(mutex_);
      if (--users_ > 0) return;
      released.swap(kept_);
      keptBytes_ = 0;
    }
    for (const Region& region : released) ::munmap(region.Data, region.Capacity);
  }

 private:
  static inline std::mutex mutex_;
  static inline std::size_t users_ = 0;
  static inline std::vector<Region> kept_;
  static inline std::size_t keptBytes_ = 0;
};

// The bytes of one table read whole: from the allocator, or for a large
// table from TablePages.
class TableMemory {
 public:
  static constexpr std::size_t PagedFrom = std::size_t{1} << 20;

  // Throws std::bad_alloc when there is no memory for it.
  static std::unique_ptr<TableMemory> make(std::size_t length) {
    if (length < PagedFrom) return std::unique_ptr<TableMemory>(new TableMemory({new unsigned char[length], length}, false));
    return std::unique_ptr<TableMemory>(new TableMemory(TablePages::take(length), true));
  }

  TableMemory(const TableMemory&) = delete;
  TableMemory& operator=(const TableMemory&) = delete;
  ~TableMemory() {
    if (paged_)
      TablePages::give(region_);
    else
      delete[] static_cast<unsigned char*>(region_.Data);
  }

  [[nodiscard]] unsigned char* data() const noexcept { return static_cast<unsigned char*>(region_.Data); }

 private:
  TableMemory(TablePages::Region region, bool paged) noexcept : region_(region), paged_(paged) {}
  TablePages::Region region_;
  bool paged_;
};

}  // namespace

TablePagesInUse::TablePagesInUse() noexcept { TablePages::use(); }

TablePagesInUse::~TablePagesInUse() { TablePages::leave(); }

WholeTableFace::WholeTableFace(Source& source, const TableDirectory& dir, const hb_set_t* skipped)
    : source_(source), dir_(dir), skipped_(skipped), face_(hb_face_create_for_tables(&referenceTable, this, nullptr)) {
  if (face_.get() == hb_face_get_empty()) throw std::bad_alloc();
}

hb_blob_t* WholeTableFace::referenceTable(hb_face_t*, hb_tag_t tag, void* self) noexcept {
  auto& face = *static_cast<WholeTableFace*>(self);
  try {
    for (const Table& t : face.tables_)
      if (t.Tag == tag) return t.Bytes ? hb_blob_reference(t.Bytes.get()) : nullptr;
    face.tables_.push_back({tag, face.read(tag)});
    const Blob& bytes = face.tables_.back().Bytes;
    return bytes ? hb_blob_reference(bytes.get()) : nullptr;
  } catch (...) {
    face.note(PreviewFault::OutOfMemory);
    return nullptr;
  }
}

Blob WholeTableFace::read(hb_tag_t tag) {
  if (hb_set_has(skipped_, tag)) return {};
  const TableRecord* record = findTable(dir_, tag);
  if (!record || record->Length == 0) return {};
  const auto length = static_cast<std::size_t>(tag == native::tag("fvar") ? std::min(record->Length, MaxFvarBytes)
                                                                           : record->Length);
  auto memory = TableMemory::make(length);
  const std::size_t got = source_.copyWide(record->Offset, {memory->data(), length});
  if (got != length) {
    // Past the budget the face's tables claim more than the file holds.
    note(source_.overBudget() ? PreviewFault::NotAFont : PreviewFault::ReadFailed);
    return {};
  }
  Blob blob{hb_blob_create(reinterpret_cast<const char*>(memory->data()), static_cast<unsigned>(length),
                           HB_MEMORY_MODE_WRITABLE, memory.get(),
                           [](void* table) { delete static_cast<TableMemory*>(table); })};
  memory.release();  // the blob deletes it, even when it could not be made
  if (blob.get() == hb_blob_get_empty()) {
    note(PreviewFault::OutOfMemory);
    return {};
  }
  return blob;
}

void WholeTableFace::note(PreviewFault fault) noexcept {
  if (fault_ == PreviewFault::None) fault_ = fault;
}

}  // namespace native
