// The C entry points. Each body catches everything: no exception leaves the
// library.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "native/skfont.h"
#include "font_set.hpp"
#include "limits.hpp"
#include "native/skfont_handles.hpp"
#include "source.hpp"
#include "subset.hpp"

// Held by its set and by every caller that got it from getTypeface; the
// last to let go deletes it. So a face outlives its set without a copy of
// its values, which nobody changes; faces of a set that share a directory
// are one typeface.
struct GoTypeface {
  native::FaceValues Values;
  // Starts at 1 for the set's own hold; each getTypeface adds one and each freeTypeface takes one
  // away.
  std::atomic<std::size_t> Holders{1};
};

namespace {

// fetch_sub returns the count before the subtraction, so 1 means this hold was the last. The
// acquire-release order makes the other holders' use of the face finish before the delete.
void releaseFace(GoTypeface* face) noexcept {
  if (face->Holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete face;
}

using FaceHold = std::unique_ptr<GoTypeface, native::Free<&releaseFace>>;

}  // namespace

struct SkFontPreview {
  native::Blob Font;
};

struct GoFontSet {
  // Inline room for the one face of nearly every file.
  boost::container::small_vector<FaceHold, 1> Typefaces;  // one hold on each
  // Plain pointers that count as no hold, valid because Typefaces keeps each one alive.
  boost::container::small_vector<GoTypeface*, 1> Faces;   // in face order, each one of Typefaces
};

namespace {

// Turns the values read from a font into a set the caller owns, or null when there are no faces.
// values.Faces holds indexes into values.Values: with {0, 0, 1}, three faces share two typefaces
// and the first two pointers are equal.
GoFontSetPtr newSet(native::FontSetValues values) {
  if (values.Faces.empty()) return nullptr;
  auto set = std::make_unique<GoFontSet>();
  // Reserved first, so that emplace_back has no need to allocate between new and the hold taking
  // the pointer; a throw there would leak the typeface.
  set->Typefaces.reserve(values.Values.size());
  for (auto& v : values.Values) set->Typefaces.emplace_back(new GoTypeface{std::move(v)});
  set->Faces.reserve(values.Faces.size());
  for (std::size_t typeface : values.Faces) set->Faces.push_back(set->Typefaces[typeface].get());
  return set.release();
}

// open's set; null with errno ENOMEM when memory ran out, so that the
// caller can tell a shortage of its own from a file that holds no font,
// and then never null with ENOMEM.
template <class Open>
GoFontSetPtr openSet(Open open) noexcept {
  try {
    GoFontSetPtr set = open();
    // An ENOMEM left from before the call, or by a step that was recovered from, would pass for a
    // shortage here.
    if (!set && errno == ENOMEM) errno = 0;
    return set;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (...) {
    if (errno == ENOMEM) errno = 0;
  }
  return nullptr;
}

// A copy the caller releases with freeString, which is free().
char* newString(const std::string* s) {
  // Null stands for an absent name and for a failed malloc alike, while an empty name gives a
  // one-byte string holding just the NUL.
  if (!s) return nullptr;
  auto* out = static_cast<char*>(std::malloc(s->size() + 1));
  if (out) std::memcpy(out, s->c_str(), s->size() + 1);
  return out;
}

char* newString(const std::optional<std::string>& s) { return newString(s ? &*s : nullptr); }

template <class T>
int countOf(const std::vector<T>& items) {
  return items.size() > INT_MAX ? INT_MAX : static_cast<int>(items.size());
}

// Item index of items, null when there is none.
template <class T>
const T* itemOf(const std::vector<T>& items, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < items.size() ? &items[static_cast<std::size_t>(index)] : nullptr;
}

}  // namespace

extern "C" {

GoFontSetPtr openFontSet(char* bytes, unsigned long length) {
  return openSet([&]() -> GoFontSetPtr {
    if (!bytes) return nullptr;
    // The source refers to the caller's bytes without copying them, so they must stay in place
    // while the set is read.
    native::Source source(native::Bytes{reinterpret_cast<const unsigned char*>(bytes), length},
                          native::MaxFileReadBytes);
    return newSet(native::readFontSet(source));
  });
}

GoFontSetPtr openFontSetFd(int fd, unsigned long length) {
  return openSet([&]() -> GoFontSetPtr {
    if (fd < 0) return nullptr;
    // The source reads with pread and does not close the descriptor, which stays the caller's to
    // close.
    native::Source source(fd, length, native::MaxFileReadBytes);
    return newSet(native::readFontSet(source));
  });
}

GoFontSetPtr openFontSetFdWithNames(int fd, unsigned long length) {
  return openSet([&]() -> GoFontSetPtr {
    if (fd < 0) return nullptr;
    native::Source source(fd, length, native::MaxFileReadBytes);
    return newSet(native::readFontSet(source, true));
  });
}

int getTypefaceCount(GoFontSetPtr set) {
  if (!set) return 0;
  // Counts faces, not distinct typefaces, so two faces that share one count as two.
  return set->Faces.size() > INT_MAX ? INT_MAX : static_cast<int>(set->Faces.size());
}

GoTypefacePtr getTypeface(GoFontSetPtr set, unsigned long index) {
  try {
    if (!set || index >= set->Faces.size()) return nullptr;
    GoTypeface* face = set->Faces[index];
    // Relaxed is enough: the set's hold keeps the count above zero, provided the set is not freed
    // during the call. Each face returned needs its own freeTypeface, even if the same pointer was
    // returned before.
    face->Holders.fetch_add(1, std::memory_order_relaxed);
    return face;
  } catch (...) {
    return nullptr;
  }
}

char* getFontPostscriptName(GoTypefacePtr face) { return face ? newString(face->Values.PostScript) : nullptr; }

char* getFontFamilyName(GoTypefacePtr face) { return face ? newString(face->Values.FamilyName) : nullptr; }

char* getFontStyleName(GoTypefacePtr face) {
  // Names may be unset, and then the style, full and typographic family names are all null.
  return face && face->Values.Names ? newString(face->Values.Names->StyleName) : nullptr;
}

char* getFontFullName(GoTypefacePtr face) {
  return face && face->Values.Names ? newString(face->Values.Names->FullName) : nullptr;
}

char* getFontTypographicFamilyName(GoTypefacePtr face) {
  return face && face->Values.Names ? newString(face->Values.Names->TypographicFamily) : nullptr;
}

// A null face reads as a normal one.
int getFontWeight(GoTypefacePtr face) { return face ? face->Values.Weight : 400; }

int getFontWidth(GoTypefacePtr face) { return face ? face->Values.Width : 5; }

int getFontItalic(GoTypefacePtr face) { return face ? face->Values.Slant : 0; }

int getFontAxisCount(GoTypefacePtr face) { return face ? countOf(face->Values.Variations.Axes) : 0; }

// Returns 1 after filling axis; with a null face, an index out of range or a null axis it returns
// 0 and writes nothing.
int getFontAxis(GoTypefacePtr face, int index, SkFontAxis* axis) {
  const native::AxisValues* values = face ? itemOf(face->Values.Variations.Axes, index) : nullptr;
  if (!values || !axis) return 0;
  *axis = SkFontAxis{values->Tag, values->Min, values->Default, values->Max, values->Hidden ? 1 : 0};
  return 1;
}

char* getFontAxisName(GoTypefacePtr face, int index) {
  try {
    const native::AxisValues* values = face ? itemOf(face->Values.Variations.Axes, index) : nullptr;
    return values ? newString(values->Name) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

int getFontInstanceCount(GoTypefacePtr face) { return face ? countOf(face->Values.Variations.Instances) : 0; }

// Returns the number of axes however few coordinates were copied, so a caller can pass null coords
// to learn the size it needs. With three axes and count 2, at most two floats are written and 3 is
// returned.
int getFontInstanceCoordinates(GoTypefacePtr face, int index, float* coords, int count) {
  const native::InstanceValues* values = face ? itemOf(face->Values.Variations.Instances, index) : nullptr;
  if (!values) return 0;
  const auto all = face->Values.Variations.coordinatesOf(static_cast<std::size_t>(index));
  // The sign of count is tested before the cast, which would turn -1 into a huge length.
  if (coords && count > 0)
    std::copy_n(all.begin(), std::min(all.size(), static_cast<std::size_t>(count)), coords);
  return countOf(face->Values.Variations.Axes);
}

char* getFontInstanceStyleName(GoTypefacePtr face, int index) {
  const native::InstanceValues* values = face ? itemOf(face->Values.Variations.Instances, index) : nullptr;
  return values ? newString(face->Values.Variations.name(values->Subfamily)) : nullptr;
}

char* getFontInstancePostscriptName(GoTypefacePtr face, int index) {
  const native::InstanceValues* values = face ? itemOf(face->Values.Variations.Instances, index) : nullptr;
  return values ? newString(face->Values.Variations.name(values->PostScript)) : nullptr;
}

char* getFontVariationsPrefix(GoTypefacePtr face) {
  return face ? newString(face->Values.Variations.PostScriptPrefix) : nullptr;
}

int makeFontPreview(int fd, unsigned long length, unsigned long index, int instance, const unsigned int* codePoints,
                    unsigned long count, SkFontPreviewPtr* preview) {
  return makeFontPreviewWithin(fd, length, index, instance, codePoints, count, nullptr, nullptr, preview);
}

int makeFontPreviewWithin(int fd, unsigned long length, unsigned long index, int instance,
                          const unsigned int* codePoints, unsigned long count, SkFontPreviewReserve reserve,
                          void* context, SkFontPreviewPtr* preview) {
  if (!preview) return SkFontPreviewBadArgument;
  *preview = nullptr;
  // The caller's pointer is already null by now, so a failure from here on leaves nothing to free.
  // Null codePoints are accepted with a count of zero.
  if (fd < 0 || (!codePoints && count > 0)) return SkFontPreviewBadArgument;
  try {
    native::Source source(fd, length, native::previewReadBudget(length));
    native::PreviewRequest request;
    request.Face = index;
    if (instance >= 0) request.Instance = static_cast<unsigned>(instance);
    request.CodePoints = {codePoints, static_cast<std::size_t>(count)};
    request.Reserve = {reserve, context};
    native::Preview made = native::makePreview(source, request);
    // The fault's number is returned as it is, so the PreviewFault values must agree with the
    // SkFontPreview codes of the C header.
    if (made.Fault != native::PreviewFault::None) return static_cast<int>(made.Fault);
    *preview = new SkFontPreview{std::move(made.Font)};
    return SkFontPreviewMade;
  } catch (...) {
    // Any exception is reported as this code, whatever its type.
    return SkFontPreviewOutOfMemory;
  }
}

const unsigned char* getFontPreviewData(SkFontPreviewPtr preview, unsigned long* length) {
  unsigned size = 0;
  // The bytes belong to the preview's blob and last until freeFontPreview. A null preview gives
  // null and a length of 0.
  const char* data = preview ? hb_blob_get_data(preview->Font.get(), &size) : nullptr;
  if (length) *length = size;
  return reinterpret_cast<const unsigned char*>(data);
}

void freeFontPreview(SkFontPreviewPtr preview) { delete preview; }

// Gives up one hold; the face itself stays while its set or another caller has one.
void freeTypeface(GoTypefacePtr face) {
  if (face) releaseFace(face);
}

void freeString(char* string) { std::free(string); }

void freeFontSet(GoFontSetPtr set) { delete set; }

}  // extern "C"
