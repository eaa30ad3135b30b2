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
  Refused = SkFontPreviewRefused,
  TooLarge = SkFontPreviewTooLarge,
};

// Asks the caller for bytes more of memory for one preview (see
// makeFontPreviewWithin); without a callback everything is granted.
struct PreviewReserve {
  SkFontPreviewReserve Ask = nullptr;
  void* Context = nullptr;

  [[nodiscard]] bool operator()(std::uint64_t bytes) const { return !Ask || Ask(Context, bytes) == 0; }
};

struct PreviewRequest {
  std::uint64_t Face = 0;
  std::optional<unsigned> Instance;  // none: the face's default coordinates
  std::span<const std::uint32_t> CodePoints;
  PreviewReserve Reserve;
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
// budget must allow for both. Memory is asked of request.Reserve first
// (previewReadBytes, then previewCuttingBytes). The copied tables that keep
// every glyph stay out of the preview of a face past
// MaxAllGlyphsPreviewBytes, and a preview past SkFontPreviewMaxBytes is not
// made. Throws std::bad_alloc only where the caller's
// own allocations fail; other shortages are the OutOfMemory fault.
[[nodiscard]] Preview makePreview(Source& source, const PreviewRequest& request);

// The bytes of a face's tables that a preview may read whole: those the
// subsetter cuts to the glyphs kept, and those it copies as they are.
struct FaceBytes {
  std::uint64_t Cut = 0;
  std::uint64_t Copied = 0;
};

// What a preview asks for before any table is read: the face's tables,
// whole (copiedBytes more of those copied whole beside them, such as
// morx), the copies of what it copies as it is (PreviewCopies of them:
// the preview, and the caller's copy of it), and the subsetter's plan.
[[nodiscard]] std::uint64_t previewReadBytes(FaceBytes face, std::uint64_t copiedBytes) noexcept;

// What it asks for more once the plan keeps kept of the face's glyphs
// glyphs, of the cutBytes of tables it cuts: the subsetter's work and its
// buffers, which grow with the share of glyphs kept, and where retainIds
// (the glyphs keep their ids) the glyph-indexed tables' entries of every
// glyph.
[[nodiscard]] std::uint64_t previewCuttingBytes(std::uint64_t cutBytes, std::uint64_t kept, std::uint64_t glyphs,
                                                bool retainIds) noexcept;

}  // namespace native
