#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace fontinfo {

using FontStretch = std::int64_t;
using FontWeight = std::int64_t;
using FontSlant = std::int64_t;

inline constexpr FontStretch StretchUltraCondensed = 1;
inline constexpr FontStretch StretchExtraCondensed = 2;
inline constexpr FontStretch StretchCondensed = 3;
inline constexpr FontStretch StretchSemiCondensed = 4;
inline constexpr FontStretch StretchNormal = 5;
inline constexpr FontStretch StretchSemiExpanded = 6;
inline constexpr FontStretch StretchExpanded = 7;
inline constexpr FontStretch StretchExtraExpanded = 8;
inline constexpr FontStretch StretchUltraExpanded = 9;

inline constexpr FontWeight WeightThin = 100;
inline constexpr FontWeight WeightExtraLight = 200;
inline constexpr FontWeight WeightLight = 300;
inline constexpr FontWeight WeightNormal = 400;
inline constexpr FontWeight WeightMedium = 500;
inline constexpr FontWeight WeightSemiBold = 600;
inline constexpr FontWeight WeightBold = 700;
inline constexpr FontWeight WeightExtraBold = 800;
inline constexpr FontWeight WeightBlack = 900;

inline constexpr FontSlant SlantNormal = 0;
inline constexpr FontSlant SlantItalic = 1;
inline constexpr FontSlant SlantOblique = 2;

// Entry 0 of each table is a single blank, not an empty string.
inline constexpr std::array<std::string_view, 10> FontStretchNames = {
    " ",        "UltraCondensed", "ExtraCondensed", "Condensed",     "SemiCondensed",
    "Normal",   "SemiExpanded",   "Expanded",       "ExtraExpanded", "UltraExpanded"};
inline constexpr std::array<std::string_view, 11> FontWeightNames = {
    " ",      "Thin",     "ExtraLight", "Light",     "Normal",    "Medium",
    "SemiBold", "Bold",   "ExtraBold",  "Black",     "ExtraBlack"};
inline constexpr std::array<std::string_view, 3> FontSlantNames = {" ", "Italic", "Oblique"};

inline constexpr std::string_view Regular = "Regular";

// One face's members, in the listing's order, their text held as Text.
template <class Text>
struct BasicFontInfo {
  Text PostScript;
  Text FileName;
  Text FontName;
  Text FamilyName;
  FontStretch Stretch = StretchNormal;
  FontWeight Weight = WeightNormal;
  FontSlant Slant = SlantNormal;
  Text Style;
  Text Path;
};

// One face; also one element of the listing, members in this order.
using FontInfo = BasicFontInfo<std::string>;

// StyleBk is the style taken from the PostScript name, used in place of
// Style when two faces of one family would otherwise share a Style.
struct FontInfoBk : FontInfo {
  std::string StyleBk;
};

// The members of a FontInfoBk, their text held elsewhere: by whoever made
// the view, for as long as it lives.
struct FontInfoView : BasicFontInfo<std::string_view> {
  std::string_view StyleBk;
};

}  // namespace fontinfo
