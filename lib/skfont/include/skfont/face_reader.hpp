#pragma once

#include <string>
#include <vector>

#include "fontinfo/fontinfo.hpp"
#include "native/skfont.h"
#include "platform/error.hpp"
#include "platform/file_io.hpp"

namespace skfont {

// The records of one file's faces, in the order the library gives them.
using FaceRecords = std::vector<fontinfo::FontInfoBk>;

// A record for each face of the font file at path, read through libskia.so,
// its names and style values as the library reports them and its style
// names from fontlib::FontToStyle. On an error the value holds the faces
// before the one that failed. directory: a descriptor of the directory
// holding the file, so that it is opened by its last element there, or -1
// to open it by path; the records and errors are the same either way.
// Every handle obtained from the library is released before it returns.
// An error with resource set (a shortage of descriptors or memory, also an
// allocation that failed) says nothing about the file.
[[nodiscard]] platform::Result<FaceRecords> SkFontType(const std::string& path, int directory = -1);

// What a reader of more than the records sees while SkFontType reads: the
// file once it is open, then each face's handle once its record is made,
// valid only during the call.
class FaceReadHooks {
 public:
  virtual ~FaceReadHooks() = default;
  virtual void file(const platform::RegularFile& file) = 0;
  virtual void face(GoTypefacePtr face) = 0;
};

// SkFontType, telling hooks what it reads.
[[nodiscard]] platform::Result<FaceRecords> SkFontType(const std::string& path, int directory, FaceReadHooks& hooks);

}  // namespace skfont
