#include "fontlib/fontlib.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fontlib/text.hpp"

namespace {

using namespace std::string_view_literals;

TEST(AddStyle, JoinsWithOneBlankUnlessOneSideIsEmpty) {
  static const struct {
    std::string style;
    std::string_view ctx;
    std::string_view joined;
  } cases[] = {
      {"", "", ""}, {"Bold", "", "Bold"}, {"", "Bold", "Bold"}, {"Bold", "Italic", "Bold Italic"},
      {" ", " ", "   "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.style + "' + '" + std::string(c.ctx) + "'");
    EXPECT_EQ(fontlib::addStyle(c.style, c.ctx), c.joined);
  }
}

TEST(FontToStyle, ComposesStyleFromWidthWeightAndSlant) {
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  static const struct {
    std::int64_t st, wt, ft;
    std::string_view style;
  } cases[] = {
      {5, 400, 0, "Regular"},
      {5, 700, 1, "Bold Italic"},
      {3, 700, 0, "Condensed Bold"},
      {7, 400, 2, "Expanded Oblique"},
      {5, 450, 0, "Normal"},
      {5, 350, 0, "Light"},
      {5, 50, 0, " "},
      {5, -99, 0, " "},
      {0, 700, 0, "  Bold"},  // entry 0's blank, the joining blank, "Bold"
      {0, 0, 0, "   "},
      {9, 900, 2, "UltraExpanded Black Oblique"},
      {1, 100, 1, "UltraCondensed Thin Italic"},
      // Outside the tables: the nearest end of the table.
      {5, 1000, 0, "ExtraBlack"},
      {5, 1100, 0, "ExtraBlack"},
      {12, 400, 0, "UltraExpanded"},
      {-3, 400, 0, " "},
      {5, 400, 7, "Oblique"},
      {5, 400, -1, " "},
      {5, -250, 0, " "},
      {max, max, max, "UltraExpanded ExtraBlack Oblique"},
      {min, min, min, "     "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.st) + "/" + std::to_string(c.wt) + "/" + std::to_string(c.ft));
    EXPECT_EQ(fontlib::FontToStyle("Any-Name", "any.ttf", "Any", c.st, c.wt, c.ft).style,
              c.style);
  }
}

TEST(FontToStyle, TakesStyleBkFromThePostScriptName) {
  static const struct {
    std::string_view postScript;
    std::string_view familyName;
    std::string_view styleBk;
  } cases[] = {
      {"Arial-BoldMT", "Arial", "BoldMT"},
      {"Helvetica-Light", "Helvetica", "Ligh"},  // 't' is one of the family's characters
      {"Menlo-Regular", "Menlo", "Regular"},
      {"Symbol", "Symbol", "Regular"},
      {"Arial-Arial", "Arial", "Regular"},
      {"Arial-", "Arial", "Regular"},
      {"Arial-Arial-", "Arial", "Arial-"},  // the last '-' stops trimming from the right
      {"Arial -Bold", "Arial", "-Bold"},    // hyphens go before white space
      {"", "", "Regular"},
      {"Foo-Bar", "", "Foo-Bar"},
      {"--Bold ", "", "Bold"},
      {"lairA-Bold", "Arial", "Bold"},  // a set of characters, not a prefix
      // Unicode white space: ideographic space, no-break space, next line.
      {"Arial-\u3000Bold\u00A0\u0085", "Arial", "Bold"},
      {"Arial-\u200BBold", "Arial", "\u200BBold"},  // a zero width space is not white space
      // ASCII white space is U+0009..U+000D and U+0020; U+001F is none.
      {"Arial\tBold\x0B", "Arial", "Bold"},
      {"Arial-Bold\x1F", "Arial", "Bold\x1F"},
      // An ASCII name against a family whose only other characters are not.
      {"Arial-Bold", "\xC3\xA9" "Arial\xFF", "Bold"},
      // Whole characters: a byte-wise set would take the lead byte E6 of
      // '源' (E6 BA 90) for one of '思' (E6 80 9D).
      {"SourceHanSans-Bold", "思源黑体", "SourceHanSans-Bold"},
      {"思源黑体-Bold", "思源黑体", "Bold"},
      {"源Bold", "思", "源Bold"},
      {"Ärial-Bold", "Ärial", "Bold"},
      {"éArial-Bold", "Ärial", "éArial-Bold"},  // 'é' and 'Ä' share their lead byte C3
      {"Arial-Bold-\u6CA1", "Arial\u6CA1", "Bold-"},
      // Invalid bytes are characters of their own and stay as they are.
      {"\xFF" "Arial-Bold\xC3", "Arial\xFF", "Bold\xC3"},
      {"\xC3\xA9x", "\xC3", "\xC3\xA9x"},  // a valid 'é' is not the stray byte C3
      {"\xED\xA0\x80-Bold", "\xED\xA0\x80", "Bold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.postScript) + " / " + std::string(c.familyName));
    EXPECT_EQ(fontlib::FontToStyle(c.postScript, "f.ttf", c.familyName, 5, 400, 0).styleBk,
              c.styleBk);
  }
}

TEST(FontToStyle, DropsTheFileNamesExtension) {
  static const struct {
    std::string_view fileName;
    std::string_view fontName;
  } cases[] = {
      {"Arial Bold.TTF", "Arial Bold"},
      {"Menlo.ttc", "Menlo"},
      {"FontX", "FontX"},
      {"a.b.otf", "a.b"},
      {".ttf", ""},
      {"Font.", "Font"},
      {"dir.v2/FontX", "dir.v2/FontX"},  // a "." before the last "/" is no extension
      {"", ""},
      {"Schrift.ÖTF", "Schrift"},
      // 'İ' (2 bytes) lower-cases to 'i' (1 byte): whole characters go.
      {"x.\u0130", "x"},
      {"a.\xFF", "a"},
      {"\xC3.ttf", "\xC3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    EXPECT_EQ(fontlib::FontToStyle("P", c.fileName, "F", 5, 400, 0).fontName, c.fontName);
  }
}

TEST(LowerCase, LowersEachCodePointAndKeepsInvalidBytes) {
  static const struct {
    std::string_view text;
    std::string_view lowered;
  } cases[] = {
      {"Arial Bold.TTF", "arial bold.ttf"},
      {"ÄRIAL", "ärial"},
      {"\u0130", "i"},              // simple mapping: one code point
      {"\u212A", "k"},              // Kelvin sign
      {"思源黑体", "思源黑体"},
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},
      {"\xE6\x80" "A", "\xE6\x80" "a"},  // a truncated sequence
      {"A\0B"sv, "a\0b"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fontlib::LowerCase(c.text), c.lowered);
  }
}

TEST(CodePointCount, CountsWellFormedUtf8Only) {
  static const struct {
    std::string_view text;
    std::optional<std::size_t> count;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\u6c38\u548c", 2},
      {"\U0001F600", 1},
      {"a\0b"sv, 3},
      {"\xC0\xAF", std::nullopt},          // an overlong "/"
      {"\xED\xA0\x80", std::nullopt},      // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt},  // past U+10FFFF
      {"a\xC3", std::nullopt},              // cut short
      {"\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fontlib::CodePointCount(c.text), c.count);
  }
}

// Decompositions from the Unicode Character Database (UnicodeData.txt).
TEST(CodePointsWithNormalForms, AddsTheComposedAndDecomposedSpellings) {
  static const struct {
    std::string_view name;
    std::string_view text;
    std::vector<std::uint32_t> codePoints;
  } cases[] = {
      {"composed e acute", "\u00E9", {0x65, 0xE9, 0x301}},
      {"decomposed e acute", "e\u0301", {0x65, 0xE9, 0x301}},
      {"a singleton decomposes to A ring", "\u212B", {0x41, 0xC5, 0x30A, 0x212B}},
      {"Hangul syllable and its jamo", "\uD55C", {0x1112, 0x1161, 0x11AB, 0xD55C}},
      {"marks reordered, then the first composed", "a\u0301\u0323", {0x61, 0x301, 0x323, 0x1EA1}},
      {"each code point once, ascending", "baab", {0x61, 0x62}},
      {"a NUL is a code point", "a\0"sv, {0x0, 0x61}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fontlib::CodePointsWithNormalForms(c.text), c.codePoints);
  }
}

}  // namespace
