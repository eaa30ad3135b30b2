#include "skfont/preview.hpp"

#include <cerrno>
#include <climits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "native/skfont.h"

// A library dropped into the bundle in place of ours may lack these entry
// points; then they resolve to null and no preview can be made.
extern "C" {
__attribute__((weak)) int makeFontPreview(int fd, unsigned long length, unsigned long index, int instance,
                                          const unsigned int* codePoints, unsigned long count,
                                          SkFontPreviewPtr* preview);
__attribute__((weak)) int makeFontPreviewWithin(int fd, unsigned long length, unsigned long index, int instance,
                                                const unsigned int* codePoints, unsigned long count,
                                                SkFontPreviewReserve reserve, void* context,
                                                SkFontPreviewPtr* preview);
__attribute__((weak)) const unsigned char* getFontPreviewData(SkFontPreviewPtr preview, unsigned long* length);
__attribute__((weak)) void freeFontPreview(SkFontPreviewPtr preview);
}

namespace skfont {

namespace {

std::string faceOf(const PreviewRequest& request, const std::string& path) {
  return "face " + std::to_string(request.Index) + " of " + path;
}

platform::Error faultText(int answer, const PreviewRequest& request, const std::string& path) {
  const std::string instance = request.Instance ? std::to_string(*request.Instance) : std::string();
  switch (answer) {
    case SkFontPreviewNotAFont:
      return {"no readable font in " + path};
    case SkFontPreviewNoSuchFace:
      return {"index is out of range: " + path + " holds fewer faces"};
    case SkFontPreviewNoSuchInstance:
      return {"instance is out of range: " + faceOf(request, path) + " has fewer named instances"};
    case SkFontPreviewCannotPin:
      return {"cannot pin " + faceOf(request, path) + (request.Instance ? " at instance " + instance : "") +
              ": the subsetter cannot instance its outlines"};
    case SkFontPreviewSubsetFailed:
      return {"the subsetter failed on " + faceOf(request, path)};
    case SkFontPreviewReadFailed:
      return {"read " + path + ": the file ended early or could not be read"};
    case SkFontPreviewOutOfMemory:
      return platform::SystemError("preview", path, ENOMEM);
    case SkFontPreviewTooLarge:
      return {"the preview of " + faceOf(request, path) + " would hold more than " +
              std::to_string(SkFontPreviewMaxBytes >> 20) + " MiB"};
    default:
      return {"the font library refused to make a preview of " + faceOf(request, path)};
  }
}

// Owns a preview; not native::FontPreview, whose deleter would bind
// freeFontPreview for good.
struct ReleasePreview {
  void operator()(SkFontPreviewPtr preview) const noexcept { freeFontPreview(preview); }
};
using PreviewHandle = std::unique_ptr<std::remove_pointer_t<SkFontPreviewPtr>, ReleasePreview>;

// What the library's reserve answers reach: the caller's reserve, and the
// first error it gave.
struct Reserving {
  const PreviewRequest* Request;
  const std::string* Path;
  platform::Error Refusal;

  static int ask(void* self, unsigned long long bytes) noexcept {
    auto& reserving = *static_cast<Reserving*>(self);
    try {
      reserving.Refusal = reserving.Request->Reserve(bytes);
    } catch (const std::bad_alloc&) {
      reserving.Refusal = platform::SystemError("preview", *reserving.Path, ENOMEM);
    }
    return reserving.Refusal ? 1 : 0;
  }
};

}  // namespace

platform::Result<std::string> MakePreview(const platform::RegularFile& file, const std::string& path,
                                          const PreviewRequest& request) {
  if (!makeFontPreview || !getFontPreviewData || !freeFontPreview)
    return {{}, {"the font library cannot make previews"}};
  // Past what the library's arguments hold, no face or instance can be meant.
  if (request.Index > ULONG_MAX) return {{}, faultText(SkFontPreviewNoSuchFace, request, path)};
  if (request.Instance && *request.Instance > INT_MAX)
    return {{}, faultText(SkFontPreviewNoSuchInstance, request, path)};
  SkFontPreviewPtr made = nullptr;
  Reserving reserving{&request, &path, {}};
  const auto fd = file.Fd.get();
  const auto fileLength = static_cast<unsigned long>(file.Size);
  const auto index = static_cast<unsigned long>(request.Index);
  const int instance = request.Instance ? static_cast<int>(*request.Instance) : -1;
  const int answer =
      makeFontPreviewWithin && request.Reserve
          ? makeFontPreviewWithin(fd, fileLength, index, instance, request.CodePoints.data(), request.CodePoints.size(),
                                  &Reserving::ask, &reserving, &made)
          : makeFontPreview(fd, fileLength, index, instance, request.CodePoints.data(), request.CodePoints.size(), &made);
  const PreviewHandle preview(made);
  if (answer == SkFontPreviewRefused && reserving.Refusal) return {{}, reserving.Refusal};
  if (answer != SkFontPreviewMade || !preview) return {{}, faultText(answer, request, path)};
  unsigned long length = 0;
  const unsigned char* data = getFontPreviewData(preview.get(), &length);
  try {
    return {std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)), {}};
  } catch (const std::bad_alloc&) {
    return {{}, faultText(SkFontPreviewOutOfMemory, request, path)};
  }
}

}  // namespace skfont
