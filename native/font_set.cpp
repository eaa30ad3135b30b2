#include "font_set.hpp"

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

#include "native/skfont_handles.hpp"

namespace native {

namespace {

using Blob = std::unique_ptr<hb_blob_t, Free<&hb_blob_destroy>>;
using Face = std::unique_ptr<hb_face_t, Free<&hb_face_destroy>>;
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

  // The same bytes as read, without a copy when they lie in the first
  // bytes and none of them was zeroed; otherwise read into scratch.
  [[nodiscard]] Bytes get(std::uint64_t offset, std::uint64_t count, Buffer& scratch) const {
    if (offset >= length_) return {};
    count = std::min(count, length_ - offset);
    if (offset + count <= head_.size() && !overlapsZeroed(offset, offset + count))
      return Bytes(head_).subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
    scratch = read(offset, count);
    return scratch;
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

  [[nodiscard]] bool overlapsZeroed(std::uint64_t begin, std::uint64_t end) const noexcept {
    return std::any_of(zeroed_.begin(), zeroed_.end(),
                       [&](const auto& range) { return range.first < end && begin < range.second; });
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
  Buffer headerScratch;
  Buffer rowsScratch;
  const Bytes header = file.get(offset, 12, headerScratch);
  auto numTables = readU16(header, 4);
  if (header.size() < 12 || !numTables) return std::nullopt;
  std::uint64_t size = std::uint64_t{16} * *numTables;
  if (offset + 12 + size > file.length()) return std::nullopt;
  const Bytes rows = file.get(offset + 12, size, rowsScratch);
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

// A face's table as HarfBuzz would hand it over: empty when the face has
// none, cut at the file's end when it runs past it.
Bytes tableBytes(const FileBytes& file, const TableDirectory& dir, hb_tag_t tag, Buffer& scratch) {
  const TableRecord* t = findTable(dir, tag);
  if (!t || t->Length == 0) return {};
  return file.get(t->Offset, t->Length, scratch);
}

// Tables are looked up here directly rather than through a HarfBuzz face,
// which would only pass them on, at the price of a few allocations each.
std::vector<FaceValues> readFaces(const FileBytes& file, const std::vector<TableDirectory>& faces) {
  std::vector<FaceValues> values;
  values.reserve(faces.size());
  Buffer name;
  Buffer os2;
  Buffer head;
  for (const auto& dir : faces) {
    values.push_back(readFaceValues(tableBytes(file, dir, HB_TAG('n', 'a', 'm', 'e'), name),
                                    tableBytes(file, dir, HB_TAG('O', 'S', '/', '2'), os2),
                                    tableBytes(file, dir, HB_TAG('h', 'e', 'a', 'd'), head)));
  }
  return values;
}

// The faces of a collection: a blank or unreadable entry is a face without
// tables. Entries are checked in order and an unreadable one is blanked
// before the next is looked at, as HarfBuzz does in its copy of the bytes;
// the directories are read once all blanking is done, since a directory
// lying over the entries changes with them.
std::optional<std::vector<TableDirectory>> readCollection(FileBytes& file, Bytes header) {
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
  Buffer headerScratch;
  const Bytes header = file.get(0, 12, headerScratch);
  auto tag = readU32(header, 0);
  if (!tag) return {};

  if (*tag == TagTtcf) {
    auto faces = readCollection(file, header);
    return faces ? readFaces(file, *faces) : std::vector<FaceValues>{};
  }
  for (hb_tag_t sfnt : SfntTags) {
    if (*tag != sfnt) continue;
    auto dir = readDirectory(file, 0);
    if (!dir) return {};
    std::vector<TableDirectory> faces;
    faces.push_back(std::move(*dir));
    return readFaces(file, faces);
  }
  if (*tag == TagDfont) {
    // Faces of a resource fork lie anywhere in it: read it whole.
    Buffer all = file.read(0, length);
    return all.size() == length ? readFontBytes(all) : std::vector<FaceValues>{};
  }
  return {};
}

}  // namespace native
