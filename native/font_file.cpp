#include "font_file.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>

#include "limits.hpp"

namespace native {

namespace {

constexpr std::uint32_t TagTtcf = tag("ttcf");
constexpr std::uint32_t TagSfnt = tag("sfnt");
constexpr std::uint32_t TagResourceFork = 0x00000100;  // a resource fork's data offset, 256
constexpr std::uint32_t SfntVersions[] = {0x00010000, tag("OTTO"), tag("true"), tag("typ1")};

constexpr std::uint64_t DirectoryHeaderSize = 12;
constexpr std::uint64_t TableRecordSize = 16;
constexpr std::uint64_t CollectionHeaderSize = 12;
constexpr std::uint64_t OffsetSize = 4;
constexpr std::uint64_t ForkHeaderSize = 16;
constexpr std::uint64_t ForkMapSize = 28;
constexpr std::uint64_t TypeRecordSize = 8;
constexpr std::uint64_t ReferenceSize = 12;

// The directory at offset, its tables' offsets counted from base; none when
// it does not fit the source.
std::optional<TableDirectory> readDirectory(Source& source, std::uint64_t offset, std::uint64_t base,
                                            TableRecords kept, Buffer& scratch) {
  const Bytes header = source.read(offset, DirectoryHeaderSize, scratch);
  if (header.size() < DirectoryHeaderSize) return std::nullopt;
  const std::uint64_t rowsAt = offset + DirectoryHeaderSize;
  const std::uint64_t rowsSize = TableRecordSize * *readU16(header, 4);
  if (rowsSize > source.size() - rowsAt) return std::nullopt;
  const Bytes rows = source.read(rowsAt, rowsSize, scratch);
  if (rows.size() < rowsSize) return std::nullopt;

  TableDirectory dir;
  // As many as can be kept, and as many as real fonts have, not as many as
  // a damaged count claims.
  const std::size_t most = kept == TableRecords::Budgeted ? BudgetedTables : 32;
  dir.Tables.reserve(std::min<std::size_t>(rows.size() / TableRecordSize, most));
  for (std::size_t at = 0; at < rows.size(); at += TableRecordSize) {
    const std::uint32_t rowTag = *readU32(rows, at);
    if ((kept == TableRecords::Budgeted && tableBudget(rowTag) == 0) || findTable(dir, rowTag)) continue;
    const std::uint64_t tableAt = base + *readU32(rows, at + 8);
    const std::uint64_t length = *readU32(rows, at + 12);
    // A record wholly past the end is dropped, as FreeType drops it, so that
    // a later one with its tag counts.
    if (tableAt > source.size() || (tableAt == source.size() && length != 0)) continue;
    dir.Tables.push_back({rowTag, tableAt, std::min(length, source.size() - tableAt)});
  }
  return dir;
}

// Builds a FontFile face by face, reading each directory once by its offset.
class FaceList {
 public:
  FaceList(Source& source, TableRecords kept) : source_(source), kept_(kept) {}

  // Adds the face whose directory lies at offset, its tables' offsets counted
  // from base; false, adding nothing, when the directory does not fit.
  bool add(std::uint64_t offset, std::uint64_t base) {
    const std::optional<std::size_t> dir = directoryAt(offset, base);
    if (!dir) return false;
    file_.Faces.push_back(*dir);
    return true;
  }

  void addWithoutTables() {
    if (!empty_) {
      empty_ = file_.Directories.size();
      file_.Directories.emplace_back();
    }
    file_.Faces.push_back(*empty_);
  }

  [[nodiscard]] FontFile take() && { return std::move(file_); }

 private:
  using Known = std::optional<std::size_t>;  // none: did not fit

  // The first directory is kept apart, so that a file of one face, nearly
  // every file, builds no map.
  Known directoryAt(std::uint64_t offset, std::uint64_t base) {
    if (!first_) return first_.emplace(offset, read(offset, base)).second;
    if (first_->first == offset) return first_->second;
    auto [known, isNew] = byOffset_.try_emplace(offset);
    if (isNew) known->second = read(offset, base);
    return known->second;
  }

  Known read(std::uint64_t offset, std::uint64_t base) {
    auto dir = readDirectory(source_, offset, base, kept_, scratch_);
    if (!dir) return std::nullopt;
    file_.Directories.push_back(std::move(*dir));
    return file_.Directories.size() - 1;
  }

  Source& source_;
  TableRecords kept_;
  FontFile file_;
  std::optional<std::pair<std::uint64_t, Known>> first_;
  std::unordered_map<std::uint64_t, Known> byOffset_;
  std::optional<std::size_t> empty_;
  Buffer scratch_;
};

FontFile readSfnt(Source& source, TableRecords kept) {
  FaceList faces(source, kept);
  if (!faces.add(0, 0)) return {};
  return std::move(faces).take();
}

// Versions 1 and 2 share the header that matters here; an entry whose
// directory does not fit is a face without tables. The entries must fit the
// file: a count beyond (size - 12) / 4 or beyond MaxFaces is a damaged file,
// not that many faces.
FontFile readCollection(Source& source, TableRecords kept) {
  Buffer scratch;
  const Bytes header = source.read(0, CollectionHeaderSize, scratch);
  const auto major = readU16(header, 4);
  const auto count = readU32(header, 8);
  if (!major || (*major != 1 && *major != 2) || !count || *count > MaxFaces) return {};
  const std::uint64_t offsetsSize = OffsetSize * *count;
  if (offsetsSize > source.size() - CollectionHeaderSize) return {};
  const Bytes offsets = source.read(CollectionHeaderSize, offsetsSize, scratch);
  if (offsets.size() < offsetsSize) return {};

  FaceList faces(source, kept);
  for (std::size_t at = 0; at < offsets.size(); at += OffsetSize) {
    const std::uint32_t offset = *readU32(offsets, at);
    // Offset 0 is HarfBuzz's null entry, not the header read as a directory.
    if (offset == 0 || !faces.add(offset, 0)) faces.addWithoutTables();
    if (source.overBudget()) return {};
  }
  return std::move(faces).take();
}

// A Mac resource fork: its faces are the resources of the map's first 'sfnt'
// list, in list order. A resource holds its length, then an sfnt whose table
// offsets count from the sfnt's start; one whose directory does not fit is a
// face without tables. Only what the map lists is read: its 16-bit counts
// keep the type list and the references within a few hundred KiB; a list of
// more than MaxFaces references is not read.
FontFile readResourceFork(Source& source, TableRecords kept) {
  Buffer scratch;
  const Bytes header = source.read(0, ForkHeaderSize, scratch);
  if (header.size() < ForkHeaderSize) return {};
  const std::uint64_t dataAt = *readU32(header, 0);
  const std::uint64_t mapAt = *readU32(header, 4);

  const Bytes map = source.read(mapAt, ForkMapSize, scratch);
  if (map.size() < ForkMapSize) return {};
  const std::uint64_t typesAt = mapAt + *readU16(map, 24);
  const auto lastType = readU16(source.read(typesAt, 2, scratch), 0);
  if (!lastType) return {};
  const std::uint64_t typesSize = TypeRecordSize * (*lastType + 1u);
  Buffer typesScratch;
  const Bytes types = source.read(typesAt + 2, typesSize, typesScratch);
  if (types.size() < typesSize) return {};

  for (std::size_t type = 0; type < types.size(); type += TypeRecordSize) {
    if (*readU32(types, type) != TagSfnt) continue;
    const std::uint64_t refsAt = typesAt + *readU16(types, type + 6);
    const std::uint64_t refCount = *readU16(types, type + 4) + 1u;
    if (refCount > MaxFaces) return {};
    const std::uint64_t refsSize = ReferenceSize * refCount;
    const Bytes refs = source.read(refsAt, refsSize, scratch);
    if (refs.size() < refsSize) return {};
    FaceList faces(source, kept);
    for (std::size_t ref = 0; ref < refs.size(); ref += ReferenceSize) {
      // A 24-bit offset into the data, after a byte of attributes.
      const std::uint64_t sfntAt = dataAt + (*readU32(refs, ref + 4) & 0xFFFFFFu) + 4;
      if (!faces.add(sfntAt, sfntAt)) faces.addWithoutTables();
      if (source.overBudget()) return {};
    }
    return std::move(faces).take();
  }
  return {};
}

}  // namespace

const TableRecord* findTable(const TableDirectory& dir, std::uint32_t wanted) noexcept {
  for (const auto& t : dir.Tables)
    if (t.Tag == wanted) return &t;
  return nullptr;
}

FontFile readFontFile(Source& source, TableRecords kept) {
  Buffer scratch;
  const auto fileTag = readU32(source.read(0, 4, scratch), 0);
  if (!fileTag) return {};
  if (*fileTag == TagTtcf) return readCollection(source, kept);
  if (*fileTag == TagResourceFork) return readResourceFork(source, kept);
  if (std::find(std::begin(SfntVersions), std::end(SfntVersions), *fileTag) != std::end(SfntVersions))
    return readSfnt(source, kept);
  return {};
}

}  // namespace native
