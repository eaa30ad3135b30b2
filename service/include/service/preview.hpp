#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

// The query of "/font/preview" beside its file name, and the type of its
// reply; getFontPreview (service/routes.hpp) answers the route.
namespace service {

// The most code points a preview's text may hold.
inline constexpr std::size_t MaxPreviewCodePoints = 1000;

// Memory that the previews in flight may hold in all, as the font library
// estimates each before it reads and before it cuts: the most it estimates
// for a real face here is 156 MiB (an emoji font's bitmaps for 1,000 code
// points; it takes 23 MiB), the most a real preview takes 37.5 MiB (the
// largest CJK face, 1,000 ideographs). A preview that would pass it waits
// for others to finish, up to MaxPreviewMemoryWait; one that alone asks for
// more is refused at once.
inline constexpr std::uint64_t MaxPreviewMemory = std::uint64_t{512} << 20;
inline constexpr std::chrono::seconds MaxPreviewMemoryWait{10};

struct PreviewQuery {
  std::uint64_t Index = 0;               // the face in its file
  std::optional<std::uint32_t> Instance;  // a named instance; none: the face's default coordinates
  std::vector<std::uint32_t> CodePoints;  // the text's, with those of its NFC and NFD forms
};

// "index" (absent or empty: 0), "instance" (absent or empty: none), each a
// decimal number of ASCII digits, and "text", percent-encoded UTF-8 of 1 to
// MaxPreviewCodePoints code points. Each fault has an error of its own.
[[nodiscard]] platform::Result<PreviewQuery> ParsePreviewQuery(std::string_view rawQuery);

// "font/otf" for a font file of CFF outlines (sfnt version "OTTO"),
// "font/ttf" for any other.
[[nodiscard]] std::string_view PreviewContentType(std::string_view font);

}  // namespace service
