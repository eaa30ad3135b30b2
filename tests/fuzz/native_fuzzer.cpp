// The native library on arbitrary bytes: every face answers within the
// documented ranges with valid UTF-8 names, and opening the same bytes from
// a file descriptor gives the same faces. The same bytes followed by a hole
// of 256 MiB, opened by descriptor, let every length and offset the bytes
// announce point at real (zero) bytes: the library's budgets must keep each
// of its allocations under MaxAllocation all the same. Such a file may take
// the whole read budget, a hundred times an ordinary input under the
// fuzzer's instrumentation, so only one input in HoledEvery is opened so,
// chosen by a hash of its bytes that a kept input can rely on.
#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utf8proc.h>

#include <atomic>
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

// Far above the largest single read the library's budgets allow (a
// directory's rows, 1 MiB), far below what a table or a file announcing
// 256 MiB would take if followed.
constexpr std::size_t MaxAllocation = std::size_t{16} << 20;
constexpr off_t Hole = off_t{256} << 20;
constexpr std::size_t HoledEvery = 8;

// Set while the library is called: libFuzzer's own tables are larger.
std::atomic<bool> watching{false};

std::uint32_t fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

void checkAllocation(const volatile void*, std::size_t size) {
  if (size > MaxAllocation && watching.load(std::memory_order_relaxed)) {
    __sanitizer_print_stack_trace();
    fail("an allocation over 16 MiB");
  }
}

// The sanitizers install a malloc hook only together with a free hook.
void ignoreFree(const volatile void*) {}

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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (__sanitizer_install_malloc_and_free_hooks(&checkAllocation, &ignoreFree) == 0) fail("no allocation hook");
  return 0;
}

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
  const std::vector<Face> viaFd = facesOf(fromFd.get());
  if (viaFd != viaBytes) {
    describe("openFontSet", viaBytes);
    describe("openFontSetFd", viaFd);
    fail("openFontSetFd and openFontSet disagree");
  }

  // Opened with its readable names, the same faces, each name valid UTF-8
  // and never empty.
  FontSet withNames(openFontSetFdWithNames(fd.get(), size));
  if (facesOf(withNames.get()) != viaFd) fail("openFontSetFdWithNames and openFontSetFd disagree");
  for (int i = 0; i < getTypefaceCount(withNames.get()); ++i) {
    Typeface face(getTypeface(withNames.get(), static_cast<unsigned long>(i)));
    for (char* name : {getFontStyleName(face.get()), getFontFullName(face.get()),
                       getFontTypographicFamilyName(face.get())})
      if (const auto text = take(name); text && text->empty()) fail("an empty readable name");
  }

  if ((fnv1a(data, size) >> 24) % HoledEvery != 0) return 0;  // FNV-1a mixes its high bits best
  const off_t holed = static_cast<off_t>(size) + Hole;
  if (::ftruncate(fd.get(), holed) != 0) fail("ftruncate");
  watching = true;
  FontSet fromHoled(openFontSetFd(fd.get(), static_cast<unsigned long>(holed)));
  watching = false;
  fd.reset();
  facesOf(fromHoled.get());
  return 0;
}
