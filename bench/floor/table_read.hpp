#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace bench::floor {

struct ReadCost {
  std::uint64_t Faces = 0;
  std::uint64_t Bytes = 0;
};

// Reads, with pread only, what a listing needs of one font file: the
// collection header if any, each face's table directory, and its "name",
// "OS/2" and "head" tables. Nothing is parsed beyond finding those tables.
// buffer is the caller's scratch space, kept across files so that reading
// the tables costs no allocation once it has grown.
[[nodiscard]] platform::Result<ReadCost> ReadFontTables(const std::string& path, std::vector<unsigned char>& buffer);

}  // namespace bench::floor
