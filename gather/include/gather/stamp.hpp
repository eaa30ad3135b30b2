#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace findfont {

inline constexpr std::size_t StampDigits = 32;

// A stamp of what a listing would read, StampDigits lowercase hexadecimal
// digits of a SHA-256 over seed, which font directories exist, and, for
// every font file of List's walk in walk order, its path and the size,
// modification and change times (in nanoseconds) and inode of the file it
// names, links followed, or that the file could not be examined. Only
// stat: no font file is opened. Nothing is kept between calls, so equal
// trees give equal stamps in any process, and a file added, removed,
// renamed, replaced, touched or rewritten changes it. Errors: the resource
// error (Error::resource) that cut the walk short.
[[nodiscard]] platform::Result<std::string> Stamp(std::string_view seed);

}  // namespace findfont
