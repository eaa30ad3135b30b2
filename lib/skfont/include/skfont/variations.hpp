#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "skfont/face_reader.hpp"

namespace skfont {

struct Axis {
  std::string Tag;   // four characters
  std::string Name;  // empty when the name table has none
  float Min = 0;
  float Default = 0;
  float Max = 0;
  bool Hidden = false;
};

struct Instance {
  std::vector<float> Coordinates;  // one per axis, in axis order
  std::string Style;               // the subfamily name; empty when there is none
  std::optional<std::string> PostScript;  // its own PostScript name, where it has one
};

// One face's variations; no axes and no instances for a static face. With
// them, the names a person reads, each empty when the face has none.
struct FaceVariations {
  std::vector<Axis> Axes;
  std::vector<Instance> Instances;
  std::string PostScriptPrefix;   // name ID 25, else 16, else 1, as recorded
  std::string StyleName;          // name ID 17, else 2
  std::string FullName;           // name ID 4
  std::string TypographicFamily;  // name ID 16, else 1: what an instance's Style completes
};

struct FileVariations {
  std::vector<FaceVariations> Faces;  // one per record, in the same order; none when OverBudget
  std::uint64_t Size = 0;             // bytes, when the file was opened
  std::int64_t Modified = 0;          // milliseconds since 1970, truncated
  bool OverBudget = false;            // the file's variations passed the reading's VariationBudget
};

// What the variations of one file may hold as they are read. Records: each
// face and each of its named instances. Bytes: the text and numbers they
// hold, counted by VariationBytes, and each face's names (NameBytes).
// Reading stops at the first face, axis, instance or names that would pass
// either, so that no more is ever built; the file then reads as
// OverBudget, with no variations at all.
struct VariationBudget {
  std::size_t Records = std::numeric_limits<std::size_t>::max();
  std::size_t Bytes = std::numeric_limits<std::size_t>::max();
};

// What an axis, a named instance and a face's names count against
// VariationBudget::Bytes: their text, and four bytes a number.
[[nodiscard]] std::size_t VariationBytes(const Axis& axis) noexcept;
[[nodiscard]] std::size_t VariationBytes(const Instance& instance) noexcept;
[[nodiscard]] std::size_t NameBytes(const FaceVariations& face) noexcept;

// SkFontType's records of the font file at path, and into variations the
// variations and readable names of each face it reads, within budget, and the file's size and
// modification time (0 when the file could not be opened), read from one
// opening of the file. A library without the variation entry points gives
// every face none. more, when given, is told of the reading too.
[[nodiscard]] platform::Result<FaceRecords> SkFontVariations(const std::string& path, int directory,
                                                             FileVariations& variations,
                                                             FaceReadHooks* more = nullptr,
                                                             VariationBudget budget = {});

// SkFontVariations, handing the records to filer (SkFontType's FaceFiler).
[[nodiscard]] platform::Error SkFontVariations(const std::string& path, int directory, FileVariations& variations,
                                               FaceReadHooks* more, FaceFiler& filer,
                                               VariationBudget budget = {});

}  // namespace skfont
