#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/error.hpp"
#include "platform/file_io.hpp"

namespace skfont {

struct PreviewRequest {
  std::uint64_t Index = 0;               // the face in its file
  std::optional<std::uint32_t> Instance;  // a named instance; none: the default coordinates
  std::span<const std::uint32_t> CodePoints;
  // Asked for bytes more of memory as the preview learns what it needs, at
  // most twice, before it takes them; an error stops the preview with that
  // error. Empty: everything is granted.
  std::function<platform::Error(std::uint64_t bytes)> Reserve;
};

// The preview of one face of the font file open as file, found at path,
// made by libskia.so: the bytes of a static font file holding the glyphs
// that the code points need. Errors name the fault and the file; a
// shortage of memory is a resource error. A library without a budget of
// its own makes the preview without asking request.Reserve.
[[nodiscard]] platform::Result<std::string> MakePreview(const platform::RegularFile& file, const std::string& path,
                                                        const PreviewRequest& request);

}  // namespace skfont
