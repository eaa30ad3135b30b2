#pragma once

#include <map>
#include <string>
#include <vector>

#include "fontinfo/fontinfo.hpp"
#include "platform/error.hpp"

namespace skfont {

// Family name -> PostScript name -> record. Map nodes never move, so the
// listing may change a record's Style in place.
using FamilyFonts = std::map<std::string, fontinfo::FontInfoBk>;
using UnionMap = std::map<std::string, FamilyFonts>;

// The records of one file's faces, in the order the library gives them.
using FaceRecords = std::vector<fontinfo::FontInfoBk>;

// Appends a record for each face of the font file at path to faces, the
// same records SkFontType files; on an error, those of the faces before it.
[[nodiscard]] platform::Error readFaceRecords(const std::string& path, FaceRecords& faces);
// The same for a file that may be opened by its last element in directory,
// a descriptor of the directory at path's parent; by path when it is -1.
[[nodiscard]] platform::Error readFaceRecords(const std::string& path, int directory, FaceRecords& faces);

// Files the records into unionMap in their order, so that a later record
// replaces an earlier one of the same family and PostScript name.
void fileRecords(FaceRecords&& faces, UnionMap& unionMap);

// Files a record for each face of the font file at path into unionMap. A
// record already filed under the same family and PostScript name is
// replaced. Faces filed before an error stay.
[[nodiscard]] platform::Error SkFontType(const std::string& path, UnionMap& unionMap);

}  // namespace skfont
