#include "fontlib/text.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace fontlib {

std::vector<Character> SplitCharacters(std::string_view text) {
  std::vector<Character> characters;
  characters.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t codePoint = -1;
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
    if (length <= 0) {
      characters.push_back({text.substr(at, 1), InvalidByteBase + bytes[at]});
      ++at;
      continue;
    }
    const auto size = static_cast<std::size_t>(length);
    characters.push_back({text.substr(at, size), codePoint});
    at += size;
  }
  return characters;
}

std::string LowerCase(std::string_view text) {
  std::string lowered;
  lowered.reserve(text.size());
  for (const Character& c : SplitCharacters(text)) {
    if (c.codePoint >= InvalidByteBase) {
      lowered.append(c.bytes);
      continue;
    }
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t length = utf8proc_encode_char(utf8proc_tolower(c.codePoint), encoded);
    lowered.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
  }
  return lowered;
}

bool IsSpace(std::int32_t codePoint) {
  if (codePoint >= InvalidByteBase) return false;
  if ((codePoint >= 0x09 && codePoint <= 0x0D) || codePoint == 0x85) return true;
  switch (utf8proc_category(codePoint)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

std::optional<std::size_t> CodePointCount(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    utf8proc_int32_t codePoint = -1;
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
    if (length <= 0) return std::nullopt;
    at += static_cast<std::size_t>(length);
  }
  return count;
}

namespace {

// text decomposed canonically (NFD) into code points, or with compose
// composed again (NFC); empty when utf8proc refuses the text.
std::vector<utf8proc_int32_t> normalForm(std::string_view text, bool compose) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto length = static_cast<utf8proc_ssize_t>(text.size());
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | (compose ? UTF8PROC_COMPOSE : UTF8PROC_DECOMPOSE));
  // The first call only counts; the second fills.
  const utf8proc_ssize_t needed = utf8proc_decompose(bytes, length, nullptr, 0, options);
  if (needed <= 0) return {};
  std::vector<utf8proc_int32_t> out(static_cast<std::size_t>(needed));
  utf8proc_ssize_t got = utf8proc_decompose(bytes, length, out.data(), needed, options);
  if (got != needed) return {};
  if (compose) got = utf8proc_normalize_utf32(out.data(), got, options);
  if (got < 0) return {};
  out.resize(static_cast<std::size_t>(got));
  return out;
}

}  // namespace

std::vector<std::uint32_t> CodePointsWithNormalForms(std::string_view text) {
  std::vector<std::uint32_t> codePoints;
  for (const Character& c : SplitCharacters(text))
    if (c.codePoint < InvalidByteBase) codePoints.push_back(static_cast<std::uint32_t>(c.codePoint));
  for (const bool compose : {false, true})
    for (const utf8proc_int32_t c : normalForm(text, compose)) codePoints.push_back(static_cast<std::uint32_t>(c));
  std::sort(codePoints.begin(), codePoints.end());
  codePoints.erase(std::unique(codePoints.begin(), codePoints.end()), codePoints.end());
  return codePoints;
}

}  // namespace fontlib
