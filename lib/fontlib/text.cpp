#include "fontlib/text.hpp"

#include <utf8proc.h>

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

}  // namespace fontlib
