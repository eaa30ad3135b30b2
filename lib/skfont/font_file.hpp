#pragma once

#include <string>

#include "lib/skfont/face_reader.hpp"
#include "platform/error.hpp"

namespace skfont {

// How the native library receives a font file.
enum class SetSource {
  Descriptor,  // openFontSetFd reads what it needs from the open file
  Bytes,       // the whole file is read and handed to openFontSet
};

// SkFontType with the way the file reaches the library chosen by the
// caller; SkFontType takes Descriptor whenever the loaded library has it.
[[nodiscard]] platform::Error readFontFile(const std::string& path, UnionMap& unionMap, SetSource source);

}  // namespace skfont
