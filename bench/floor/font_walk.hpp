#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bench::floor {

// True when the name, lower-cased, ends in ".ttf", ".ttc" or ".otf": the
// listing's own test, so that both read the same files.
[[nodiscard]] bool isFontFile(std::string_view name) noexcept;

// Lists one directory (whose path ends in "/"): appends the path of each
// subdirectory, ending in "/", to directories and of each font file to
// files. Entry types are taken from readdir as they come, unsorted; only an
// entry of unknown type costs a stat. Links are never taken for
// directories, and a directory that cannot be read adds nothing.
void ListDirectory(const std::string& path, std::vector<std::string>& directories,
                   std::vector<std::string>& files);

}  // namespace bench::floor
