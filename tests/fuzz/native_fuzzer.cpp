// The native library on arbitrary bytes: every face answers within the
// documented ranges with valid UTF-8 names, and opening the same bytes from
// a file descriptor gives the same faces.
#include <sys/mman.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "native/skfont_handles.hpp"
#include "platform/unique_fd.hpp"

namespace {

using native::FontSet;
using native::NameString;
using native::Typeface;

struct Face {
  std::optional<std::string> PostScript;
  std::optional<std::string> FamilyName;
  int Weight;
  int Width;
  int Slant;
  bool operator==(const Face&) const = default;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "native fuzzer: %s\n", what);
  std::abort();
}

void describe(const char* title, const std::vector<Face>& faces) {
  std::fprintf(stderr, "%s: %zu faces\n", title, faces.size());
  for (const auto& f : faces)
    std::fprintf(stderr, "  PostScript %s, FamilyName %s, weight %d, width %d, slant %d\n",
                 f.PostScript ? f.PostScript->c_str() : "(none)", f.FamilyName ? f.FamilyName->c_str() : "(none)",
                 f.Weight, f.Width, f.Slant);
}

std::optional<std::string> take(char* s) {
  NameString owned(s);
  if (!owned) return std::nullopt;
  std::string text(owned.get());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    utf8proc_int32_t cp;
    const auto n = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) fail("name is not valid UTF-8");
    i += static_cast<std::size_t>(n);
  }
  return text;
}

std::vector<Face> facesOf(GoFontSetPtr set) {
  std::vector<Face> faces;
  const int count = getTypefaceCount(set);
  if (count < 0) fail("negative face count");
  if (set && count == 0) fail("a set without faces");
  for (int i = 0; i < count; ++i) {
    Typeface face(getTypeface(set, static_cast<unsigned long>(i)));
    if (!face) fail("no face below the count");
    Face f{take(getFontPostscriptName(face.get())), take(getFontFamilyName(face.get())),
           getFontWeight(face.get()), getFontWidth(face.get()), getFontItalic(face.get())};
    if (f.Weight < 0 || f.Weight > 1000) fail("weight out of range");
    if (f.Width < 1 || f.Width > 9) fail("width out of range");
    if (f.Slant < 0 || f.Slant > 2) fail("slant out of range");
    faces.push_back(std::move(f));
  }
  if (Typeface past{getTypeface(set, static_cast<unsigned long>(count))}) fail("a face past the count");
  return faces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The library may not keep the bytes: they are gone before the faces are read.
  auto bytes = std::make_unique<char[]>(size + 1);
  std::memcpy(bytes.get(), data, size);
  FontSet fromBytes(openFontSet(bytes.get(), size));
  bytes.reset();
  const std::vector<Face> viaBytes = facesOf(fromBytes.get());

  platform::UniqueFd fd(::memfd_create("font", MFD_CLOEXEC));
  if (!fd) fail("memfd_create");
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd.get(), data + done, size - done);
    if (n <= 0) fail("write");
    done += static_cast<std::size_t>(n);
  }
  FontSet fromFd(openFontSetFd(fd.get(), size));
  fd.reset();
  const std::vector<Face> viaFd = facesOf(fromFd.get());
  if (viaFd != viaBytes) {
    describe("openFontSet", viaBytes);
    describe("openFontSetFd", viaFd);
    fail("openFontSetFd and openFontSet disagree");
  }
  return 0;
}
