#include "fontlib/fontlib.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "fontlib/text.hpp"

namespace fontlib {
namespace {

// A value outside a table is named by the nearest end of that table, so a
// face with a strange width, weight or slant still gets a name.
template <std::size_t N>
std::string_view nameAt(const std::array<std::string_view, N>& table, std::int64_t index) {
  if (index < 0) return table.front();
  if (static_cast<std::uint64_t>(index) >= N) return table.back();
  return table[static_cast<std::size_t>(index)];
}

std::string composeStyle(fontinfo::FontStretch st, fontinfo::FontWeight wt, fontinfo::FontSlant ft) {
  std::string style;
  if (st != fontinfo::StretchNormal) style = addStyle(style, nameAt(fontinfo::FontStretchNames, st));
  if (wt != fontinfo::WeightNormal) style = addStyle(style, nameAt(fontinfo::FontWeightNames, wt / 100));
  if (ft != fontinfo::SlantNormal) style = addStyle(style, nameAt(fontinfo::FontSlantNames, ft));
  if (style.empty()) style = fontinfo::Regular;
  return style;
}

// The part from the last "." that comes after the last "/" to the end.
std::string_view extensionOf(std::string_view name) {
  const std::size_t dot = name.find_last_of("./");
  if (dot == std::string_view::npos || name[dot] != '.') return {};
  return name.substr(dot);
}

std::string_view bytesBetween(const std::vector<Character>& characters, std::size_t first,
                              std::size_t last) {
  if (first >= last) return {};
  const char* begin = characters[first].bytes.data();
  const char* end = characters[last - 1].bytes.data() + characters[last - 1].bytes.size();
  return {begin, static_cast<std::size_t>(end - begin)};
}

// Removes whole characters from both ends for as long as trimmed() holds.
template <class Predicate>
std::string_view trimCharacters(std::string_view text, Predicate trimmed) {
  const std::vector<Character> characters = SplitCharacters(text);
  std::size_t first = 0;
  std::size_t last = characters.size();
  while (first < last && trimmed(characters[first])) ++first;
  while (last > first && trimmed(characters[last - 1])) --last;
  return bytesBetween(characters, first, last);
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Removes leading "-" characters, then white space from both ends; rest is
// taken byte by byte when it is known to be ASCII.
std::string_view trimHyphensAndSpace(std::string_view rest, bool ascii) {
  rest.remove_prefix(std::min(rest.find_first_not_of('-'), rest.size()));
  if (ascii) {
    const auto space = [](char c) { return IsSpace(static_cast<unsigned char>(c)); };
    while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && space(rest.back())) rest.remove_suffix(1);
  } else {
    rest = trimCharacters(rest, [](const Character& c) { return IsSpace(c.codePoint); });
  }
  if (rest.empty()) return fontinfo::Regular;
  return rest;
}

// The same trimming, byte by byte, for an ASCII PostScript name (nearly
// every one): each of its bytes is a character, and no character of the
// family outside ASCII can equal one of them, since those are encoded, and
// invalid bytes kept, as bytes of 0x80 and above.
std::string_view asciiStyleFromPostScript(std::string_view postScript, std::string_view familyName) {
  std::bitset<0x80> family;
  for (const char c : familyName) {
    if (static_cast<unsigned char>(c) < 0x80) family.set(static_cast<unsigned char>(c));
  }
  const auto inFamily = [&](char c) { return family.test(static_cast<unsigned char>(c)); };
  std::size_t first = 0;
  std::size_t last = postScript.size();
  while (first < last && inFamily(postScript[first])) ++first;
  while (last > first && inFamily(postScript[last - 1])) --last;
  return trimHyphensAndSpace(postScript.substr(first, last - first), true);
}

std::string_view styleFromPostScript(std::string_view postScript, std::string_view familyName) {
  if (isAscii(postScript)) return asciiStyleFromPostScript(postScript, familyName);
  std::vector<std::int32_t> family;
  for (const Character& c : SplitCharacters(familyName)) family.push_back(c.codePoint);
  std::sort(family.begin(), family.end());

  std::string_view rest = trimCharacters(postScript, [&](const Character& c) {
    return std::binary_search(family.begin(), family.end(), c.codePoint);
  });
  return trimHyphensAndSpace(rest, false);
}

}  // namespace

std::string addStyle(const std::string& style, std::string_view ctx) {
  if (ctx.empty()) return style;
  if (style.empty()) return std::string(ctx);
  std::string joined;
  joined.reserve(style.size() + 1 + ctx.size());
  joined.append(style).append(" ").append(ctx);
  return joined;
}

StyleNameViews FontToStyleViews(std::string_view postScript, std::string_view fileName,
                                std::string_view familyName, fontinfo::FontStretch st,
                                fontinfo::FontWeight wt, fontinfo::FontSlant ft) {
  // The extension is dropped as it stands: lower-casing maps each character
  // to exactly one, so the lower-cased extension is as many characters long
  // and removing it never leaves part of a character behind.
  const std::string_view extension = extensionOf(fileName);
  return StyleNameViews{
      .fontName = fileName.substr(0, fileName.size() - extension.size()),
      .style = composeStyle(st, wt, ft),
      .styleBk = styleFromPostScript(postScript, familyName),
  };
}

StyleNames FontToStyle(std::string_view postScript, std::string_view fileName,
                       std::string_view familyName, fontinfo::FontStretch st,
                       fontinfo::FontWeight wt, fontinfo::FontSlant ft) {
  StyleNameViews names = FontToStyleViews(postScript, fileName, familyName, st, wt, ft);
  return StyleNames{
      .fontName = std::string(names.fontName),
      .style = std::move(names.style),
      .styleBk = std::string(names.styleBk),
  };
}

}  // namespace fontlib
