#pragma once

#include <cstdint>
#include <vector>

#include "bytes.hpp"
#include "face_values.hpp"

namespace native {

// The values of every face in a font file's bytes; empty when they hold no
// readable font. Nothing returned refers to data.
[[nodiscard]] std::vector<FaceValues> readFontBytes(Bytes data);

// The same for the length bytes of the file open on fd, reading only the
// font directories and the name, OS/2 and head tables. The directories are
// taken as HarfBuzz takes them from memory, so both give the same faces.
[[nodiscard]] std::vector<FaceValues> readFontFile(int fd, std::uint64_t length);

}  // namespace native
