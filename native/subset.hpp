#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "native/skfont.h"
#include "source.hpp"
#include "source_face.hpp"

namespace native {

// Why a preview was not made, as the C interface answers it.
enum class PreviewFault {
  None = SkFontPreviewMade,
  NotAFont = SkFontPreviewNotAFont,
  NoSuchFace = SkFontPreviewNoSuchFace,
  NoSuchInstance = SkFontPreviewNoSuchInstance,
  CannotPin = SkFontPreviewCannotPin,
  SubsetFailed = SkFontPreviewSubsetFailed,
  ReadFailed = SkFontPreviewReadFailed,
  OutOfMemory = SkFontPreviewOutOfMemory,
};

struct PreviewRequest {
  std::uint64_t Face = 0;
  std::optional<unsigned> Instance;  // none: the face's default coordinates
  std::span<const std::uint32_t> CodePoints;
};

struct Preview {
  Blob Font;  // a font file of its own, when Fault is None
  PreviewFault Fault = PreviewFault::None;
};

// One face of the font file in source cut down by HarfBuzz's subsetter to
// the glyphs that the code points need, with the layout tables that shape
// them, and pinned at the instance's coordinates or the face's defaults, so
// that it is a static font. The file's structure is read as for a listing,
// then each table the subsetter asks for, whole and once; the source's
// budget must allow for both. Throws std::bad_alloc only where the caller's
// own allocations fail; other shortages are the OutOfMemory fault.
[[nodiscard]] Preview makePreview(Source& source, const PreviewRequest& request);

}  // namespace native
