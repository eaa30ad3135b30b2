#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

std::string jsonString(std::string_view s) {
  std::string out;
  platform::AppendJsonString(out, s);
  return out;
}

TEST(AppendJsonString, EscapesAscii) {
  static const struct {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "Noto Sans", R"("Noto Sans")"},
      {"quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"nul", "\0"sv, R"("\u0000")"},
      {"other control bytes", "\x01\x08\x0c\x1f", R"("\u0001\u0008\u000c\u001f")"},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"slash and apostrophe copied", "/'", R"("/'")"},
      {"delete copied", "\x7f", "\"\x7f\""},
      {"space copied", " ", R"(" ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonString(c.in), c.want);
  }
}

// Plain text is taken eight bytes at a time: a byte to escape is found at
// every place of such a step, next to bytes just outside the plain range.
TEST(AppendJsonString, FindsEveryEscapeWhereverItSitsInALongName) {
  static const struct {
    std::string_view in;
    std::string_view want;
  } specials[] = {
      {"\"", R"(\")"},       {"\\", R"(\\)"},    {"<", R"(\u003c)"},     {">", R"(\u003e)"},
      {"&", R"(\u0026)"},     {"\n", R"(\n)"},      {"\x1f", R"(\u001f)"},  {"\0"sv, R"(\u0000)"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x80\xA8", R"(\u2028)"}, {"\xFF", R"(\ufffd)"},
  };
  // Plain neighbours of the special bytes: one above and one below each.
  const std::string filler = std::string(" !#%'=?@[]~") + "\x7f" + "0123";
  for (const auto& special : specials) {
    for (std::size_t at = 0; at <= filler.size(); ++at) {
      const std::string in = filler.substr(0, at) + std::string(special.in) + filler.substr(at);
      const std::string want = "\"" + filler.substr(0, at) + std::string(special.want) + filler.substr(at) + "\"";
      EXPECT_EQ(jsonString(in), want) << "at " << at;
    }
  }
  EXPECT_EQ(jsonString(filler + filler), "\"" + filler + filler + "\"");
}

TEST(AppendJsonString, ValidUtf8IsCopiedAndLineSeparatorsEscaped) {
  static const struct {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"two bytes", "\xC3\xA9", "\"\xC3\xA9\""},
      {"CJK", "\xE5\xAE\x8B\xE4\xBD\x93", "\"\xE5\xAE\x8B\xE4\xBD\x93\""},
      {"four bytes", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"U+2028", "a\xE2\x80\xA8z", R"("a\u2028z")"},
      {"U+2029", "\xE2\x80\xA9", R"("\u2029")"},
      {"U+2027 copied", "\xE2\x80\xA7", "\"\xE2\x80\xA7\""},
      {"U+D7FF copied", "\xED\x9F\xBF", "\"\xED\x9F\xBF\""},
      {"U+10FFFF copied", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      {"U+FFFD itself copied", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonString(c.in), c.want);
  }
}

TEST(AppendJsonString, EachByteOutsideAWellFormedSequenceBecomesOneReplacement) {
  // Well-formed sequences as in the Unicode Standard, table 3-7; every byte
  // that does not start one is replaced on its own.
  static const struct {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"lone continuation byte", "\x80", R"("\ufffd")"},
      {"byte never used", "\xFF", R"("\ufffd")"},
      {"start byte above U+10FFFF", "\xF5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"truncated two bytes at the end", "a\xC3", R"("a\ufffd")"},
      {"truncated three bytes at the end", "\xE5\xAE", R"("\ufffd\ufffd")"},
      {"truncated three bytes before ASCII", "\xE5\xAEx", R"("\ufffd\ufffdx")"},
      {"truncated four bytes before a valid one", "\xF0\x9F\x98\xC3\xA9", "\"\\ufffd\\ufffd\\ufffd\xC3\xA9\""},
      {"overlong two bytes", "\xC0\x80", R"("\ufffd\ufffd")"},
      {"overlong two bytes, highest", "\xC1\xBF", R"("\ufffd\ufffd")"},
      {"overlong three bytes", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"surrogate D800", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate DFFF", "\xED\xBF\xBF", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid between valid text", "ok\xFFok", R"("ok\ufffdok")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonString(c.in), c.want);
  }
}

TEST(AppendJsonString, Appends) {
  std::string out = "[";
  platform::AppendJsonString(out, "a");
  out += ',';
  platform::AppendJsonString(out, "<");
  EXPECT_EQ(out, R"(["a","\u003c")");
}

TEST(AppendJsonInt, PlainDecimal) {
  static const struct {
    std::int64_t in;
    std::string_view want;
  } cases[] = {
      {0, "0"},
      {400, "400"},
      {-1, "-1"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    platform::AppendJsonInt(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.want));
  }
}

TEST(AppendJsonNumber, IntegralWithoutFractionElseShortestFloat) {
  // Expected texts: the shortest decimals that read back to the same float,
  // as Python's numpy.float32 repr gives them.
  static const struct {
    float in;
    std::string_view want;
  } cases[] = {
      {0.0f, "0"},
      {-0.0f, "0"},
      {400.0f, "400"},
      {-10.0f, "-10"},
      {350.3f, "350.3"},
      {0.5f, "0.5"},
      {-0.25f, "-0.25"},
      {100.1f, "100.1"},
      {65535.99998f, "65536"},
      {1.0f / 65536, "1.5258789e-05"},
      {16777216.0f, "16777216"},
      {3.0e20f, "3e+20"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    platform::AppendJsonNumber(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.want)) << c.in;
  }
}

}  // namespace
