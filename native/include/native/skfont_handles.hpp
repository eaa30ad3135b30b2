// Owners for the handles of the native library's C interface: each releases
// its handle with the matching free function when it goes out of scope.
#pragma once

#include <memory>
#include <type_traits>

#include "native/skfont.h"

namespace native {

// Deleter calling a C release function; accepts null.
template <auto Fn>
struct Free {
  template <class T>
  void operator()(T* p) const noexcept {
    if (p) Fn(p);
  }
};

using FontSet = std::unique_ptr<std::remove_pointer_t<GoFontSetPtr>, Free<&freeFontSet>>;
using Typeface = std::unique_ptr<std::remove_pointer_t<GoTypefacePtr>, Free<&freeTypeface>>;
using NameString = std::unique_ptr<char, Free<&freeString>>;
using FontPreview = std::unique_ptr<std::remove_pointer_t<SkFontPreviewPtr>, Free<&freeFontPreview>>;

}  // namespace native
