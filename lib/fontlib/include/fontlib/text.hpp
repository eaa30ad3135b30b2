#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fontlib {

// Names arrive as UTF-8 but are not checked by anyone before us. A byte that
// does not begin a valid sequence is a character of its own and is kept
// unchanged; its code point lies above the Unicode range (InvalidByteBase
// plus the byte), so it is equal only to the same invalid byte and is never
// white space.
inline constexpr std::int32_t InvalidByteBase = 0x110000;

struct Character {
  std::string_view bytes;  // points into the split text
  std::int32_t codePoint;
};

[[nodiscard]] std::vector<Character> SplitCharacters(std::string_view text);

// Unicode simple lower-casing, one code point at a time; invalid bytes are
// kept. Every character maps to exactly one character.
[[nodiscard]] std::string LowerCase(std::string_view text);

// Unicode white space: the separators (Zs, Zl, Zp) and the controls
// U+0009..U+000D and U+0085.
[[nodiscard]] bool IsSpace(std::int32_t codePoint);

// How many code points text holds when it is well-formed UTF-8 (no
// overlong forms, surrogates or values past U+10FFFF); none otherwise.
[[nodiscard]] std::optional<std::size_t> CodePointCount(std::string_view text);

// The code points of well-formed UTF-8 text together with those of its NFC
// and NFD forms, ascending, each once: a composed and a decomposed spelling
// of the same characters ask for the same glyphs. Bytes that are not
// well-formed UTF-8 add nothing.
[[nodiscard]] std::vector<std::uint32_t> CodePointsWithNormalForms(std::string_view text);

}  // namespace fontlib
