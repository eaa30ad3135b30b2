#include "platform/json.hpp"

#include <utf8proc.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Bytes that an ASCII run can copy as they are, by byte: a run is most of
// every listing's text, and one lookup per byte beats seven comparisons.
constexpr std::array<bool, 256> plainAscii = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

bool isPlainAscii(unsigned char c) { return plainAscii[c]; }

constexpr std::uint64_t everyByte(unsigned char c) { return 0x0101010101010101u * c; }

// Whether some byte of v is zero; a byte above a zero one may be taken
// for one too, which is no matter when any will do.
constexpr std::uint64_t someZero(std::uint64_t v) { return (v - everyByte(1)) & ~v & everyByte(0x80); }

// Whether all eight bytes in w are plain ASCII, tested together: names are
// nearly all plain, and their runs are found eight bytes a step.
constexpr bool allPlain(std::uint64_t w) {
  const std::uint64_t high = w & everyByte(0x80);
  const std::uint64_t control = (w - everyByte(0x20)) & ~w & everyByte(0x80);
  return (high | control | someZero(w ^ everyByte('"')) | someZero(w ^ everyByte('\\')) |
          someZero(w ^ everyByte('<')) | someZero(w ^ everyByte('>')) | someZero(w ^ everyByte('&'))) == 0;
}

// The end of the run of plain ASCII that starts at i.
std::size_t plainRunEnd(std::string_view s, std::size_t i) {
  for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if (!allPlain(w)) break;
  }
  while (i < s.size() && isPlainAscii(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\u00";
      out.push_back(hexDigits[c >> 4]);
      out.push_back(hexDigits[c & 0xF]);
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t run = plainRunEnd(s, i);
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendAsciiEscape(out, c);
      ++i;
      continue;
    }
    utf8proc_int32_t codePoint = 0;
    const auto size = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                       static_cast<utf8proc_ssize_t>(s.size() - i), &codePoint);
    if (size <= 0) {
      // One replacement per byte that does not start a valid sequence.
      out += "\\ufffd";
      ++i;
    } else if (codePoint == 0x2028 || codePoint == 0x2029) {
      // Valid JSON, but line terminators inside JavaScript string literals.
      out += codePoint == 0x2028 ? "\\u2028" : "\\u2029";
      i += static_cast<std::size_t>(size);
    } else {
      out.append(s.data() + i, static_cast<std::size_t>(size));
      i += static_cast<std::size_t>(size);
    }
  }
  out.push_back('"');
}

void AppendJsonInt(std::string& out, std::int64_t v) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, result.ptr);
}

void AppendJsonNumber(std::string& out, float v) {
  // Every float of magnitude 2^24 or more is integral, and below 2^63 it
  // fits the integer writer.
  constexpr float intLimit = 9.2233720368547758e18f;
  if (v == std::trunc(v) && std::fabs(v) < intLimit) return AppendJsonInt(out, static_cast<std::int64_t>(v));
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, result.ptr);
}

}  // namespace platform
