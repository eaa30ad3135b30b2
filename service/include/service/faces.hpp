#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "fontinfo/fontinfo.hpp"

// The rules that give a named instance of a variable face the members its
// face's record has; listFaces (service/routes.hpp) applies them.
namespace service {

// The longest PostScript name that all PostScript software takes.
inline constexpr std::size_t MaxPostScriptNameSize = 63;

// A made-up PostScript name for a named instance: prefix, "-", subfamily,
// each without any character outside A-Z, a-z and 0-9 (Adobe Technical
// Note #5902). A name longer than MaxPostScriptNameSize becomes the
// prefix, cut to at most 27 characters, "-", 32 uppercase hexadecimal
// digits of the SHA-256 digest of the long name, and "...": 63 at most.
[[nodiscard]] std::string InstancePostScriptName(std::string_view prefix, std::string_view subfamily);

// A wght coordinate rounded, halves up, and clamped to 1..1000.
[[nodiscard]] fontinfo::FontWeight WeightOfAxis(float wght);

// The width class (1..9) nearest a wdth percentage; a tie goes to the lower
// class.
[[nodiscard]] fontinfo::FontStretch StretchOfAxis(float wdth);

// 1 when ital is 0.5 or more, else 2 when slnt is not 0, else 0; the face's
// slant when it has neither axis.
[[nodiscard]] fontinfo::FontSlant SlantOfAxes(std::optional<float> ital, std::optional<float> slnt,
                                              fontinfo::FontSlant face);

}  // namespace service
