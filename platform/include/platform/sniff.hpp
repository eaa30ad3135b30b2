#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// How many bytes of the data DetectContentType looks at, at most.
inline constexpr std::size_t SniffWindow = 512;

// The content type of data judged from at most its first SniffWindow bytes,
// by an ordered signature table modelled on the WHATWG MIME Sniffing
// standard.
[[nodiscard]] std::string_view DetectContentType(std::string_view data);

// Whether type is one that DetectContentType gives for a font's signature
// (font/ttf, font/otf, font/collection, font/woff, font/woff2, Embedded
// OpenType).
[[nodiscard]] bool IsFontContentType(std::string_view type) noexcept;

}  // namespace platform
