#pragma once

#include <vector>

#include "face_values.hpp"
#include "source.hpp"

namespace native {

// The values of every face of the font file in source, in face order; empty
// when it holds no readable font. Nothing returned refers to the source.
[[nodiscard]] std::vector<FaceValues> readFontSet(const Source& source);

}  // namespace native
