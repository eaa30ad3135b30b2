#pragma once

#include <span>
#include <string>
#include <string_view>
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
  // Whether the faces handed to face() are to answer the library's
  // readable names (getFontStyleName and its kin): the set is then opened
  // with them, where the library can.
  [[nodiscard]] virtual bool readsNames() const noexcept { return false; }
};

// SkFontType, telling hooks what it reads.
[[nodiscard]] platform::Result<FaceRecords> SkFontType(const std::string& path, int directory, FaceReadHooks& hooks);

// One face's record as SkFontType makes it, its text the library's names,
// the path given, the composed style and parts of them, valid only while
// the file is read.
using FaceView = fontinfo::FontInfoView;

// Where the faces of a file go as they are read, for a caller that keeps
// their text in a place of its own.
class FaceFiler {
 public:
  virtual ~FaceFiler() = default;
  // The faces read, once, before the library's handles are released; not
  // called when none were. A std::bad_alloc it throws is SkFontType's
  // resource error.
  virtual void file(std::span<const FaceView> faces) = 0;
};

// SkFontType, handing the records to filer instead of returning them;
// hooks may be null. The error is SkFontType's.
[[nodiscard]] platform::Error SkFontType(const std::string& path, int directory, FaceReadHooks* hooks,
                                         FaceFiler& filer);

}  // namespace skfont
