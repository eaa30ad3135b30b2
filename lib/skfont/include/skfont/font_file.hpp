#pragma once

#include <string>

#include "skfont/face_reader.hpp"
#include "platform/error.hpp"

namespace skfont {

// How the native library receives a font file.
enum class SetSource {
  Descriptor,  // openFontSetFd reads what it needs from the open file
  Bytes,       // the whole file is read and handed to openFontSet
};

// SkFontType and readFaceRecords with the way the file reaches the library
// chosen by the caller; they take Descriptor whenever the loaded library
// has it.
[[nodiscard]] platform::Error readFontFile(const std::string& path, UnionMap& unionMap, SetSource source);
[[nodiscard]] platform::Error readFontFile(const std::string& path, FaceRecords& faces, SetSource source);
// directory: as for readFaceRecords.
[[nodiscard]] platform::Error readFontFile(const std::string& path, int directory, FaceRecords& faces,
                                           SetSource source);

}  // namespace skfont
