#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "name_table.hpp"
#include "variations.hpp"

namespace native {

// What the library reports for one face; computed once, when a set opens.
struct FaceValues {
  std::optional<std::string> PostScript;
  std::optional<std::string> FamilyName;
  int Weight = 400;
  int Width = 5;
  int Slant = 0;
  VariationValues Variations;  // set by readFontSet
};

// The five answers from a face's name records (readNameRecords) and its
// OS/2 and head tables (each possibly empty or short).
[[nodiscard]] FaceValues readFaceValues(const NameRecords& names, Bytes os2, Bytes head);

}  // namespace native
