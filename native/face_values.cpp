#include "face_values.hpp"

#include <algorithm>

#include "name_table.hpp"

namespace native {

namespace {

// FreeType takes an OS/2 table shorter than its version's fields for none.
bool hasOs2(Bytes os2) {
  auto version = readU16(os2, 0);
  if (!version) return false;
  std::size_t need = *version >= 5 ? 100 : *version >= 2 ? 96 : *version >= 1 ? 86 : 78;
  return os2.size() >= need;
}

constexpr std::uint16_t FsItalic = 1 << 0;
constexpr std::uint16_t FsWws = 1 << 8;
constexpr std::uint16_t FsOblique = 1 << 9;
constexpr std::uint16_t MacBold = 1 << 0;
constexpr std::uint16_t MacItalic = 1 << 1;

}  // namespace

ReadableNames readReadableNames(const NameRecords& records) {
  constexpr std::uint16_t Subfamily = 2, FullName = 4, TypographicFamily = 16, TypographicSubfamily = 17;
  constexpr std::uint16_t Family = 1;
  return {firstName(records, {TypographicSubfamily, Subfamily}), firstName(records, {FullName}),
          firstName(records, {TypographicFamily, Family})};
}

FaceValues readFaceValues(const NameRecords& records, Bytes os2, Bytes head) {
  FaceValues v;
  v.PostScript = postScriptName(records);

  if (hasOs2(os2)) {
    std::uint16_t weight = *readU16(os2, 4);
    std::uint16_t width = *readU16(os2, 6);
    std::uint16_t fsSelection = *readU16(os2, 62);
    v.FamilyName = familyName(records, (fsSelection & FsWws) != 0);
    v.Weight = std::min<int>(weight, 1000);
    v.Width = width >= 1 && width <= 9 ? width : 5;
    v.Slant = fsSelection & FsOblique ? 2 : fsSelection & FsItalic ? 1 : 0;
  } else {
    // head is at least 54 bytes long where FreeType reads it.
    std::uint16_t macStyle = head.size() >= 54 ? *readU16(head, 44) : 0;
    v.FamilyName = familyName(records, false);
    v.Weight = macStyle & MacBold ? 700 : 400;
    v.Width = 5;
    v.Slant = macStyle & MacItalic ? 1 : 0;
  }
  return v;
}

}  // namespace native
