#include "skfont/variations.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "native/skfont_handles.hpp"
#include "platform/file_io.hpp"
#include "skfont/face_reader.hpp"

// A library dropped into the bundle in place of ours may lack these entry
// points; then they resolve to null and every face reads as static.
extern "C" {
__attribute__((weak)) int getFontAxisCount(GoTypefacePtr face);
__attribute__((weak)) int getFontAxis(GoTypefacePtr face, int index, SkFontAxis* axis);
__attribute__((weak)) char* getFontAxisName(GoTypefacePtr face, int index);
__attribute__((weak)) int getFontInstanceCount(GoTypefacePtr face);
__attribute__((weak)) int getFontInstanceCoordinates(GoTypefacePtr face, int index, float* coords, int count);
__attribute__((weak)) char* getFontInstanceStyleName(GoTypefacePtr face, int index);
__attribute__((weak)) char* getFontInstancePostscriptName(GoTypefacePtr face, int index);
__attribute__((weak)) char* getFontVariationsPrefix(GoTypefacePtr face);
}

namespace skfont {

namespace {

using native::NameString;
using native::Typeface;

bool hasEntryPoints() {
  return getFontAxisCount && getFontAxis && getFontAxisName && getFontInstanceCount && getFontInstanceCoordinates &&
         getFontInstanceStyleName && getFontInstancePostscriptName && getFontVariationsPrefix;
}

std::string textOf(char* owned) {
  const NameString s(owned);
  return s ? std::string(s.get()) : std::string();
}

std::string tagText(unsigned tag) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[static_cast<std::size_t>(i)] = static_cast<char>((tag >> (24 - 8 * i)) & 0xFF);
  return text;
}

FaceVariations readFace(GoTypefacePtr face) {
  FaceVariations v;
  const int axes = getFontAxisCount(face);
  for (int i = 0; i < axes; ++i) {
    SkFontAxis info{};
    if (!getFontAxis(face, i, &info)) break;
    v.Axes.push_back({tagText(info.Tag), textOf(getFontAxisName(face, i)), info.Min, info.Default, info.Max,
                      info.Hidden != 0});
  }
  const int instances = getFontInstanceCount(face);
  for (int i = 0; i < instances; ++i) {
    Instance& instance = v.Instances.emplace_back();
    instance.Coordinates.assign(v.Axes.size(), 0.0f);
    const int count = static_cast<int>(v.Axes.size());
    (void)getFontInstanceCoordinates(face, i, instance.Coordinates.data(), count);
    instance.Style = textOf(getFontInstanceStyleName(face, i));
    if (const NameString ps{getFontInstancePostscriptName(face, i)}) instance.PostScript = ps.get();
  }
  v.PostScriptPrefix = textOf(getFontVariationsPrefix(face));
  return v;
}

std::string_view fileNameOf(const std::string& path) {
  const std::string_view all(path);
  const std::size_t slash = all.rfind('/');
  return slash == std::string_view::npos ? all : all.substr(slash + 1);
}

}  // namespace

platform::Result<FileVariations> SkFontVariations(const std::string& path, int directory) {
  const auto file = platform::OpenRegularFileAt(directory, fileNameOf(path), path);
  if (file.err) return {{}, file.err};
  FileVariations out;
  out.Size = file.value.Size;
  struct stat info{};
  if (::fstat(file.value.Fd.get(), &info) != 0) return {{}, platform::SystemError("stat", path, errno)};
  out.Modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
  // Before 1970 the sum is rounded down; truncation goes toward zero.
  if (out.Modified < 0 && info.st_mtim.tv_nsec % 1000000) ++out.Modified;

  auto set = OpenFontSetOf(file.value, path);
  if (set.err) return {std::move(out), set.err};
  if (!set.value) return {std::move(out), {}};
  const int count = getTypefaceCount(set.value.get());
  for (int i = 0; i < count; ++i) {
    const Typeface face{getTypeface(set.value.get(), static_cast<unsigned long>(i))};
    if (!face) break;
    out.Faces.push_back(hasEntryPoints() ? readFace(face.get()) : FaceVariations{});
  }
  return {std::move(out), {}};
}

}  // namespace skfont
