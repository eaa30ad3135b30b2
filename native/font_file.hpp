#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "source.hpp"

namespace native {

// A four-character table or file tag, as it reads big-endian.
[[nodiscard]] constexpr std::uint32_t tag(const char (&s)[5]) noexcept {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}

struct TableRecord {
  std::uint32_t Tag = 0;
  std::uint64_t Offset = 0;  // from the start of the source
  std::uint64_t Length = 0;  // cut at the source's end
};

// One face's table directory: its records in directory order, less those
// lying wholly beyond the source's end.
struct TableDirectory {
  std::vector<TableRecord> Tables;
};

// The first record with the tag, as FreeType takes it: a later one with the
// same tag is ignored even when the first is empty. Null when there is none.
[[nodiscard]] const TableRecord* findTable(const TableDirectory& dir, std::uint32_t wanted) noexcept;

// The faces of a font file. A directory is read once however many faces
// use it; a face without tables uses an empty one.
struct FontFile {
  std::vector<TableDirectory> Directories;
  std::vector<std::size_t> Faces;  // each face's index in Directories
};

// The structure of the sfnt, collection or resource fork in source, reading
// only its header, maps and directories; no faces when it holds no readable
// font.
[[nodiscard]] FontFile readFontFile(const Source& source);

}  // namespace native
