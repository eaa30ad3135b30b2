#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace native {

using Bytes = std::span<const unsigned char>;

// A four-character table or file tag, as it reads big-endian.
[[nodiscard]] constexpr std::uint32_t tag(const char (&s)[5]) noexcept {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}

// Big-endian fields of font tables; a field that does not lie wholly inside
// the bytes reads as nothing.
[[nodiscard]] inline std::optional<std::uint16_t> readU16(Bytes b, std::size_t offset) noexcept {
  if (offset > b.size() || b.size() - offset < 2) return std::nullopt;
  return static_cast<std::uint16_t>(b[offset] << 8 | b[offset + 1]);
}

[[nodiscard]] inline std::optional<std::uint32_t> readU32(Bytes b, std::size_t offset) noexcept {
  if (offset > b.size() || b.size() - offset < 4) return std::nullopt;
  return static_cast<std::uint32_t>(b[offset]) << 24 | static_cast<std::uint32_t>(b[offset + 1]) << 16 |
         static_cast<std::uint32_t>(b[offset + 2]) << 8 | static_cast<std::uint32_t>(b[offset + 3]);
}

}  // namespace native
