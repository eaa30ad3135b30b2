#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "name_table.hpp"
#include "variations.hpp"

namespace native {

// The names a person reads, for a set opened with them.
struct ReadableNames {
  std::optional<std::string> StyleName;          // ID 17, else 2
  std::optional<std::string> FullName;           // ID 4
  std::optional<std::string> TypographicFamily;  // ID 16, else 1

  [[nodiscard]] std::uint64_t bytes() const noexcept {
    return (StyleName ? StyleName->size() : 0) + (FullName ? FullName->size() : 0) +
           (TypographicFamily ? TypographicFamily->size() : 0);
  }
};

// What the library reports for one face; computed once, when a set opens.
struct FaceValues {
  std::optional<std::string> PostScript;
  std::optional<std::string> FamilyName;
  int Weight = 400;
  int Width = 5;
  int Slant = 0;
  VariationValues Variations;  // set by readFontSet
  // Set by readFontSet when asked, else null: held apart, so that a face
  // read without them costs no more than before, however many a file has.
  std::shared_ptr<const ReadableNames> Names;
};

// The five answers from a face's name records (readNameRecords) and its
// OS/2 and head tables (each possibly empty or short).
[[nodiscard]] FaceValues readFaceValues(const NameRecords& names, Bytes os2, Bytes head);

// The readable names of a face's name records, each record chosen as the
// family name's is.
[[nodiscard]] ReadableNames readReadableNames(const NameRecords& names);

}  // namespace native
