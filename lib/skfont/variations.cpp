#include "skfont/variations.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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
__attribute__((weak)) char* getFontStyleName(GoTypefacePtr face);
__attribute__((weak)) char* getFontFullName(GoTypefacePtr face);
__attribute__((weak)) char* getFontTypographicFamilyName(GoTypefacePtr face);
}

namespace skfont {

namespace {

using native::NameString;

bool hasEntryPoints() {
  return getFontAxisCount && getFontAxis && getFontAxisName && getFontInstanceCount && getFontInstanceCoordinates &&
         getFontInstanceStyleName && getFontInstancePostscriptName && getFontVariationsPrefix;
}

bool hasNameEntryPoints() { return getFontStyleName && getFontFullName && getFontTypographicFamilyName; }

std::string textOf(char* owned) {
  const NameString s(owned);
  return s ? std::string(s.get()) : std::string();
}

std::string tagText(unsigned tag) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[static_cast<std::size_t>(i)] = static_cast<char>((tag >> (24 - 8 * i)) & 0xFF);
  return text;
}

// What the variations of one file still may hold.
class Allowance {
 public:
  explicit Allowance(VariationBudget budget) noexcept : records_(budget.Records), bytes_(budget.Bytes) {}

  // Takes records and bytes from what is left; false, taking nothing, when
  // either is more than that.
  [[nodiscard]] bool take(std::size_t records, std::size_t bytes) noexcept {
    if (records > records_ || bytes > bytes_) return false;
    records_ -= records;
    bytes_ -= bytes;
    return true;
  }

 private:
  std::size_t records_;
  std::size_t bytes_;
};

// The variations of face into v, each axis and instance taken from left
// before it is kept. False when one would pass it: v then holds part.
bool readFace(GoTypefacePtr face, Allowance& left, FaceVariations& v) {
  const int axes = getFontAxisCount(face);
  for (int i = 0; i < axes; ++i) {
    SkFontAxis info{};
    if (!getFontAxis(face, i, &info)) break;
    Axis axis{tagText(info.Tag), textOf(getFontAxisName(face, i)), info.Min, info.Default, info.Max,
              info.Hidden != 0};
    if (!left.take(0, VariationBytes(axis))) return false;
    v.Axes.push_back(std::move(axis));
  }
  const int instances = getFontInstanceCount(face);
  for (int i = 0; i < instances; ++i) {
    Instance instance;
    instance.Coordinates.assign(v.Axes.size(), 0.0f);
    const int count = static_cast<int>(v.Axes.size());
    (void)getFontInstanceCoordinates(face, i, instance.Coordinates.data(), count);
    instance.Style = textOf(getFontInstanceStyleName(face, i));
    if (const NameString ps{getFontInstancePostscriptName(face, i)}) instance.PostScript = ps.get();
    if (!left.take(1, VariationBytes(instance))) return false;
    v.Instances.push_back(std::move(instance));
  }
  v.PostScriptPrefix = textOf(getFontVariationsPrefix(face));
  return left.take(0, v.PostScriptPrefix.size());
}

// The readable names of face into v, taken from left; false, keeping
// them, when they would pass it.
bool readNames(GoTypefacePtr face, Allowance& left, FaceVariations& v) {
  v.StyleName = textOf(getFontStyleName(face));
  v.FullName = textOf(getFontFullName(face));
  v.TypographicFamily = textOf(getFontTypographicFamilyName(face));
  return left.take(0, NameBytes(v));
}

// Fills a FileVariations while SkFontType reads the file.
class VariationHooks final : public FaceReadHooks {
 public:
  VariationHooks(FileVariations& out, FaceReadHooks* more, VariationBudget budget) noexcept
      : out_(out), more_(more), left_(budget) {}

  void file(const platform::RegularFile& file) override {
    out_.Size = file.Size;
    out_.Modified = static_cast<std::int64_t>(file.Modified.tv_sec) * 1000 + file.Modified.tv_nsec / 1000000;
    // Before 1970 the sum is rounded down; truncation goes toward zero.
    if (out_.Modified < 0 && file.Modified.tv_nsec % 1000000) ++out_.Modified;
    if (more_) more_->file(file);
  }

  void face(GoTypefacePtr face) override {
    if (!out_.OverBudget) {
      FaceVariations v;
      if (left_.take(1, 0) && (!entryPoints_ || readFace(face, left_, v)) &&
          (!nameEntryPoints_ || readNames(face, left_, v))) {
        out_.Faces.push_back(std::move(v));
      } else {
        // What was read of the file goes at once, not with the listing.
        out_.OverBudget = true;
        std::vector<FaceVariations>().swap(out_.Faces);
      }
    }
    if (more_) more_->face(face);
  }

  [[nodiscard]] bool readsNames() const noexcept override { return true; }

 private:
  FileVariations& out_;
  FaceReadHooks* more_;
  Allowance left_;
  const bool entryPoints_ = hasEntryPoints();
  const bool nameEntryPoints_ = hasNameEntryPoints();
};

}  // namespace

std::size_t VariationBytes(const Axis& axis) noexcept { return axis.Tag.size() + axis.Name.size() + 3 * 4 + 1; }

std::size_t VariationBytes(const Instance& instance) noexcept {
  return 4 * instance.Coordinates.size() + instance.Style.size() +
         (instance.PostScript ? instance.PostScript->size() : 0);
}

std::size_t NameBytes(const FaceVariations& face) noexcept {
  return face.StyleName.size() + face.FullName.size() + face.TypographicFamily.size();
}

platform::Result<FaceRecords> SkFontVariations(const std::string& path, int directory, FileVariations& variations,
                                               FaceReadHooks* more, VariationBudget budget) {
  VariationHooks hooks(variations, more, budget);
  return SkFontType(path, directory, hooks);
}

platform::Error SkFontVariations(const std::string& path, int directory, FileVariations& variations,
                                 FaceReadHooks* more, FaceFiler& filer, VariationBudget budget) {
  VariationHooks hooks(variations, more, budget);
  return SkFontType(path, directory, &hooks, filer);
}

}  // namespace skfont
