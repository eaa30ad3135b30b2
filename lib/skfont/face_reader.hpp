#pragma once

#include <map>
#include <string>

#include "lib/fontinfo/fontinfo.hpp"
#include "platform/error.hpp"

namespace skfont {

// Family name -> PostScript name -> record. Map nodes never move, so the
// listing may change a record's Style in place.
using FamilyFonts = std::map<std::string, fontinfo::FontInfoBk>;
using UnionMap = std::map<std::string, FamilyFonts>;

// Files a record for each face of the font file at path into unionMap. A
// record already filed under the same family and PostScript name is
// replaced. Faces filed before an error stay.
[[nodiscard]] platform::Error SkFontType(const std::string& path, UnionMap& unionMap);

}  // namespace skfont
