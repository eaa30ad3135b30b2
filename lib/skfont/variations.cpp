#include "skfont/variations.hpp"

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

// Fills a FileVariations while SkFontType reads the file.
class VariationHooks final : public FaceReadHooks {
 public:
  VariationHooks(FileVariations& out, FaceReadHooks* more) noexcept : out_(out), more_(more) {}

  void file(const platform::RegularFile& file) override {
    out_.Size = file.Size;
    out_.Modified = static_cast<std::int64_t>(file.Modified.tv_sec) * 1000 + file.Modified.tv_nsec / 1000000;
    // Before 1970 the sum is rounded down; truncation goes toward zero.
    if (out_.Modified < 0 && file.Modified.tv_nsec % 1000000) ++out_.Modified;
    if (more_) more_->file(file);
  }

  void face(GoTypefacePtr face) override {
    out_.Faces.push_back(entryPoints_ ? readFace(face) : FaceVariations{});
    if (more_) more_->face(face);
  }

 private:
  FileVariations& out_;
  FaceReadHooks* more_;
  const bool entryPoints_ = hasEntryPoints();
};

}  // namespace

platform::Result<FaceRecords> SkFontVariations(const std::string& path, int directory, FileVariations& variations,
                                               FaceReadHooks* more) {
  VariationHooks hooks(variations, more);
  return SkFontType(path, directory, hooks);
}

platform::Error SkFontVariations(const std::string& path, int directory, FileVariations& variations,
                                 FaceReadHooks* more, FaceFiler& filer) {
  VariationHooks hooks(variations, more);
  return SkFontType(path, directory, &hooks, filer);
}

}  // namespace skfont
