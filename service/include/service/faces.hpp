#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fontinfo/fontinfo.hpp"
#include "skfont/variations.hpp"

// The rules that give a named instance of a variable face the members its
// face's record has; listFaces (service/routes.hpp) applies them.
namespace service {

// What one font file may add to the listing, whatever it holds: records
// (each face and each named instance) and their bytes, the JSON of the
// records with each string counted before escaping and each number at its
// longest. A file's records multiply as faces times instances, and faces of
// a collection may share one table directory, so a file of a few hundred
// KiB could otherwise bring millions of records. The largest real figures
// are two orders of magnitude below: 19 records and 10 KiB, of a variable
// face with 18 named instances. The budget is applied as the file is read
// and its records made, so no more is ever built; a file that passes it
// adds nothing to the listing, as a file past one of the reader's own
// file-wide limits holds no readable font, rather than part of its records
// passed off as all of them.
inline constexpr std::size_t MaxFileRecords = 4096;
inline constexpr std::size_t MaxFileBytes = std::size_t{4} << 20;

// Which axes of a face are the first of their tag: all of them, as an
// empty vector, when no tag comes twice.
[[nodiscard]] std::vector<bool> FirstAxesOfTags(std::span<const skfont::Axis> axes);

// Appends a record's Coordinates object: the tag of each axis that
// firstAxes (FirstAxesOfTags) marks and its coordinate in coords, one per
// axis in axis order. A tag that comes twice is a member once, with its
// first axis's coordinate: a JSON object's members are named once.
void AppendCoordinates(std::string& out, std::span<const skfont::Axis> axes, const std::vector<bool>& firstAxes,
                       std::span<const float> coords);

// The longest PostScript name that all PostScript software takes.
inline constexpr std::size_t MaxPostScriptNameSize = 63;

// A made-up PostScript name for a named instance: prefix, "-", subfamily,
// each without any character outside A-Z, a-z and 0-9 (Adobe Technical
// Note #5902). A name longer than MaxPostScriptNameSize becomes the
// prefix, cut to at most 27 characters, "-", 32 uppercase hexadecimal
// digits of the SHA-256 digest of the long name, and "...": 63 at most.
[[nodiscard]] std::string InstancePostScriptName(std::string_view prefix, std::string_view subfamily);

// The index in dirs (the font directories in their order, each ending in
// "/") of the one that holds path, a file of the walk: the first at or
// after from that path lies under or, a font directory that is itself a
// file, equals without its "/"; from when none does. The walk goes through
// the directories in order, so from is the index of the file before.
[[nodiscard]] std::size_t FontDirectoryOf(std::string_view path, std::span<const std::string> dirs,
                                          std::size_t from = 0);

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
