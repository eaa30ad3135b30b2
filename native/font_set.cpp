#include "native/font_set.hpp"

#include <hb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace native {

namespace {

using Blob = std::unique_ptr<hb_blob_t, platform::Free<&hb_blob_destroy>>;
using Face = std::unique_ptr<hb_face_t, platform::Free<&hb_face_destroy>>;
using Buffer = std::vector<unsigned char>;

constexpr hb_tag_t TagTtcf = HB_TAG('t', 't', 'c', 'f');
constexpr hb_tag_t TagDfont = 0x00000100;  // a resource fork
constexpr hb_tag_t SfntTags[] = {0x00010000, HB_TAG('O', 'T', 'T', 'O'), HB_TAG('t', 'r', 'u', 'e'),
                                 HB_TAG('t', 'y', 'p', '1')};

// HarfBuzz's limit on the collection entries it blanks out while checking a
// file; past it the whole file counts as unreadable.
constexpr unsigned MaxBlankedFaces = 32;

Bytes bytesOf(hb_blob_t* blob) {
  unsigned length = 0;
  const char* data = hb_blob_get_data(blob, &length);
  return {reinterpret_cast<const unsigned char*>(data), length};
}

FaceValues readFace(hb_face_t* face) {
  Blob name{hb_face_reference_table(face, HB_TAG('n', 'a', 'm', 'e'))};
  Blob os2{hb_face_reference_table(face, HB_TAG('O', 'S', '/', '2'))};
  Blob head{hb_face_reference_table(face, HB_TAG('h', 'e', 'a', 'd'))};
  return readFaceValues(bytesOf(name.get()), bytesOf(os2.get()), bytesOf(head.get()));
}

// Reads of one file by offset, clipped to the length the caller gave. The
// file's first bytes are read once, up front: they hold the header and the
// table directories and, in most fonts, the head and OS/2 tables, so that a
// file costs two or three reads instead of six.
class FileBytes {
 public:
  static constexpr std::uint64_t HeadSize = 4096;

  FileBytes(int fd, std::uint64_t length) : fd_(fd), length_(length) {
    head_ = readFile(0, std::min(length_, HeadSize));
  }

  [[nodiscard]] std::uint64_t length() const noexcept { return length_; }

  // Up to count bytes at offset; fewer at the end or when a read fails.
  // Bytes zeroed before read as zero.
  [[nodiscard]] Buffer read(std::uint64_t offset, std::uint64_t count) const {
    if (offset >= length_) return {};
    count = std::min(count, length_ - offset);
    Buffer out;
    if (offset + count <= head_.size()) {
      const auto at = head_.begin() + static_cast<std::ptrdiff_t>(offset);
      out.assign(at, at + static_cast<std::ptrdiff_t>(count));
    } else {
      out = readFile(offset, count);
    }
    for (const auto& [from, to] : zeroed_) {
      const std::uint64_t begin = std::max(from, offset);
      const std::uint64_t end = std::min(to, offset + out.size());
      if (begin < end)
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(begin - offset),
                  out.begin() + static_cast<std::ptrdiff_t>(end - offset), 0);
    }
    return out;
  }

  // From now on, count bytes at offset read as zero, as in a copy of the
  // file whose bytes there were overwritten.
  void zero(std::uint64_t offset, std::uint64_t count) { zeroed_.emplace_back(offset, offset + count); }

 private:
  [[nodiscard]] Buffer readFile(std::uint64_t offset, std::uint64_t count) const {
    Buffer out(static_cast<std::size_t>(count));
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
  }

  int fd_;
  std::uint64_t length_;
  Buffer head_;  // the first bytes, fewer if the file is shorter or a read failed
  std::vector<std::pair<std::uint64_t, std::uint64_t>> zeroed_;  // [begin, end) ranges
};

struct TableRecord {
  hb_tag_t Tag = 0;
  std::uint32_t Offset = 0;
  std::uint32_t Length = 0;
};

// A face's tables in file order; empty for a face without any.
using TableDirectory = std::vector<TableRecord>;

// The sfnt directory at offset; none when it does not fit in the file.
std::optional<TableDirectory> readDirectory(const FileBytes& file, std::uint64_t offset) {
  Buffer header = file.read(offset, 12);
  auto numTables = readU16(header, 4);
  if (header.size() < 12 || !numTables) return std::nullopt;
  std::uint64_t size = std::uint64_t{16} * *numTables;
  if (offset + 12 + size > file.length()) return std::nullopt;
  Buffer rows = file.read(offset + 12, size);
  if (rows.size() != size) return std::nullopt;
  TableDirectory dir(*numTables);
  for (std::size_t i = 0; i < dir.size(); ++i)
    dir[i] = {*readU32(rows, 16 * i), *readU32(rows, 16 * i + 8), *readU32(rows, 16 * i + 12)};
  return dir;
}

// HarfBuzz searches a short directory in order, tolerating unsorted ones,
// and a longer one by bisection.
const TableRecord* findTable(const TableDirectory& dir, hb_tag_t tag) {
  if (dir.size() < 16) {
    for (const auto& t : dir)
      if (t.Tag == tag) return &t;
    return nullptr;
  }
  int min = 0;
  int max = static_cast<int>(dir.size()) - 1;
  while (min <= max) {
    int mid = static_cast<int>((static_cast<unsigned>(min) + static_cast<unsigned>(max)) / 2);
    hb_tag_t t = dir[static_cast<std::size_t>(mid)].Tag;
    if (tag < t)
      max = mid - 1;
    else if (tag > t)
      min = mid + 1;
    else
      return &dir[static_cast<std::size_t>(mid)];
  }
  return nullptr;
}

struct FaceTables {
  const FileBytes* File;
  const TableDirectory* Directory;
};

void deleteBuffer(void* buffer) { delete static_cast<Buffer*>(buffer); }

// Called by HarfBuzz for each table asked for; null stands for an empty
// table. A table running past the file's end is cut there.
hb_blob_t* referenceTable(hb_face_t*, hb_tag_t tag, void* userData) noexcept {
  try {
    const auto& tables = *static_cast<const FaceTables*>(userData);
    const TableRecord* t = findTable(*tables.Directory, tag);
    if (!t || t->Length == 0) return nullptr;
    auto buffer = std::make_unique<Buffer>(tables.File->read(t->Offset, t->Length));
    if (buffer->empty()) return nullptr;
    const char* data = reinterpret_cast<const char*>(buffer->data());
    auto length = static_cast<unsigned>(buffer->size());
    // The blob owns the buffer from here on, and frees it even on failure.
    return hb_blob_create(data, length, HB_MEMORY_MODE_READONLY, buffer.release(), deleteBuffer);
  } catch (...) {
    return nullptr;
  }
}

std::vector<FaceValues> readFaces(const FileBytes& file, const std::vector<TableDirectory>& faces) {
  std::vector<FaceValues> values;
  values.reserve(faces.size());
  for (const auto& dir : faces) {
    FaceTables tables{&file, &dir};
    Face face{hb_face_create_for_tables(referenceTable, &tables, nullptr)};
    values.push_back(readFace(face.get()));
  }
  return values;
}

// The faces of a collection: a blank or unreadable entry is a face without
// tables. Entries are checked in order and an unreadable one is blanked
// before the next is looked at, as HarfBuzz does in its copy of the bytes;
// the directories are read once all blanking is done, since a directory
// lying over the entries changes with them.
std::optional<std::vector<TableDirectory>> readCollection(FileBytes& file, const Buffer& header) {
  auto major = readU16(header, 4);
  auto numFonts = readU32(header, 8);
  if (!major || (*major != 1 && *major != 2) || !numFonts) return std::nullopt;
  std::uint64_t size = std::uint64_t{4} * *numFonts;
  if (12 + size > file.length()) return std::nullopt;
  Buffer offsets = file.read(12, size);
  if (offsets.size() != size) return std::nullopt;

  unsigned blanked = 0;
  for (std::size_t i = 0; i < *numFonts; ++i) {
    std::uint32_t offset = *readU32(offsets, 4 * i);
    if (offset == 0 || readDirectory(file, offset)) continue;
    if (++blanked > MaxBlankedFaces) return std::nullopt;
    std::fill_n(offsets.begin() + static_cast<std::ptrdiff_t>(4 * i), 4, 0);
    file.zero(12 + 4 * i, 4);
  }
  std::vector<TableDirectory> faces(*numFonts);
  for (std::size_t i = 0; i < faces.size(); ++i) {
    std::uint32_t offset = *readU32(offsets, 4 * i);
    if (offset == 0) continue;
    if (auto dir = readDirectory(file, offset)) faces[i] = std::move(*dir);
  }
  return faces;
}

}  // namespace

std::vector<FaceValues> readFontBytes(Bytes data) {
  std::vector<FaceValues> values;
  if (data.empty() || data.size() > std::numeric_limits<unsigned>::max()) return values;
  // The blob borrows data only until this function returns.
  Blob blob{hb_blob_create(reinterpret_cast<const char*>(data.data()), static_cast<unsigned>(data.size()),
                           HB_MEMORY_MODE_READONLY, nullptr, nullptr)};
  unsigned count = hb_face_count(blob.get());
  values.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    Face face{hb_face_create(blob.get(), i)};
    values.push_back(readFace(face.get()));
  }
  return values;
}

std::vector<FaceValues> readFontFile(int fd, std::uint64_t length) {
  if (fd < 0 || length == 0 || length > std::numeric_limits<unsigned>::max()) return {};
  FileBytes file(fd, length);
  Buffer header = file.read(0, 12);
  auto tag = readU32(header, 0);
  if (!tag) return {};

  if (*tag == TagTtcf) {
    auto faces = readCollection(file, header);
    return faces ? readFaces(file, *faces) : std::vector<FaceValues>{};
  }
  for (hb_tag_t sfnt : SfntTags) {
    if (*tag != sfnt) continue;
    auto dir = readDirectory(file, 0);
    return dir ? readFaces(file, {*dir}) : std::vector<FaceValues>{};
  }
  if (*tag == TagDfont) {
    // Faces of a resource fork lie anywhere in it: read it whole.
    Buffer all = file.read(0, length);
    return all.size() == length ? readFontBytes(all) : std::vector<FaceValues>{};
  }
  return {};
}

}  // namespace native
