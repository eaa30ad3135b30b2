#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bench::floor {

// True when the name, lower-cased, ends in ".ttf", ".ttc" or ".otf": the
// listing's own test, so that both read the same files.
[[nodiscard]] bool isFontFile(std::string_view name) noexcept;

// Appends the path of every font file below root (which ends in "/") to
// out. Entry types are taken from readdir as they come, unsorted; only an
// entry of unknown type costs a stat. Links are never entered, and a root
// or directory that cannot be read adds nothing.
void WalkFontFiles(const std::string& root, std::vector<std::string>& out);

}  // namespace bench::floor
