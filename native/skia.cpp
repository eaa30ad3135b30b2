// The C entry points. Each body catches everything: no exception leaves the
// library.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/skfont/skfont.h"
#include "native/font_set.hpp"

struct GoFontSet {
  std::vector<native::FaceValues> Faces;
};

// A copy of the face's values: it outlives the set it came from.
struct GoTypeface {
  native::FaceValues Values;
};

namespace {

GoFontSetPtr newSet(std::vector<native::FaceValues> faces) {
  if (faces.empty()) return nullptr;
  return new GoFontSet{std::move(faces)};
}

// A copy the caller releases with freeString, which is free().
char* newString(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  auto* out = static_cast<char*>(std::malloc(s->size() + 1));
  if (out) std::memcpy(out, s->c_str(), s->size() + 1);
  return out;
}

}  // namespace

extern "C" {

GoFontSetPtr openFontSet(char* bytes, unsigned long length) {
  try {
    if (!bytes) return nullptr;
    return newSet(native::readFontBytes({reinterpret_cast<const unsigned char*>(bytes), length}));
  } catch (...) {
    return nullptr;
  }
}

GoFontSetPtr openFontSetFd(int fd, unsigned long length) {
  try {
    return newSet(native::readFontFile(fd, length));
  } catch (...) {
    return nullptr;
  }
}

int getTypefaceCount(GoFontSetPtr set) {
  if (!set) return 0;
  return set->Faces.size() > INT_MAX ? INT_MAX : static_cast<int>(set->Faces.size());
}

GoTypefacePtr getTypeface(GoFontSetPtr set, unsigned long index) {
  try {
    if (!set || index >= set->Faces.size()) return nullptr;
    return new GoTypeface{set->Faces[index]};
  } catch (...) {
    return nullptr;
  }
}

char* getFontPostscriptName(GoTypefacePtr face) { return face ? newString(face->Values.PostScript) : nullptr; }

char* getFontFamilyName(GoTypefacePtr face) { return face ? newString(face->Values.FamilyName) : nullptr; }

// A null face reads as a normal one.
int getFontWeight(GoTypefacePtr face) { return face ? face->Values.Weight : 400; }

int getFontWidth(GoTypefacePtr face) { return face ? face->Values.Width : 5; }

int getFontItalic(GoTypefacePtr face) { return face ? face->Values.Slant : 0; }

void freeTypeface(GoTypefacePtr face) { delete face; }

void freeString(char* string) { std::free(string); }

void freeFontSet(GoFontSetPtr set) { delete set; }

}  // extern "C"
