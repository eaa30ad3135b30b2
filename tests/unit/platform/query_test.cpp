#include "platform/query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using namespace std::string_view_literals;

TEST(QueryValue, DecodesPiecesAsTheSignatureReadsThem) {
  static const struct {
    std::string_view name;
    std::string_view query;
    std::string_view key;
    std::string_view want;
  } cases[] = {
      {"plain", "t=1&r=abc", "r", "abc"},
      {"plus reads as a blank", "r=a+b", "r", "a b"},
      {"escaped plus stays a plus", "r=%2B", "r", "+"},
      {"escapes in either case", "r=%2f%2F", "r", "//"},
      {"multi-byte escapes", "fn=%E4%B8%AD.ttf", "fn", "\xE4\xB8\xAD.ttf"},
      {"the key is decoded too", "%72=x", "r", "x"},
      {"plus in a key", "a+b=1", "a b", "1"},
      {"split at the first equals sign", "r=a=b", "r", "a=b"},
      {"escaped equals sign in the key", "a%3D=1", "a=", "1"},
      {"first value of a repeated key", "r=1&r=2", "r", "1"},
      {"piece without equals sign is an empty first value", "r&r=2", "r", ""},
      {"absent key", "t=1", "r", ""},
      {"empty query", "", "r", ""},
      {"empty pieces are passed over", "&&r=1&", "r", "1"},
      {"keys match exactly", "R=1", "r", ""},
      {"malformed escape skips the piece", "r=%zz&r=ok", "r", "ok"},
      {"truncated escape skips the piece", "r=%4", "r", ""},
      {"lone percent skips the piece", "r=%&r=2", "r", "2"},
      {"malformed escape in the key skips the piece", "%zz=1&r=2", "%zz", ""},
      {"semicolon skips the whole piece", "t=1;r=x&r=y", "r", "y"},
      {"semicolon piece hides its first key", "t=1;r=x", "t", ""},
      {"semicolon in a value", "r=a;b", "r", ""},
      {"empty key", "=v", "", "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::QueryValue(c.query, c.key), c.want);
  }
}

TEST(QueryFind, TellsAnEmptyValueFromAnAbsentKey) {
  static const struct {
    std::string_view name;
    std::string_view query;
    std::optional<std::string_view> want;
  } cases[] = {
      {"value", "t=1&text=ab", "ab"},
      {"empty value", "text=&t=1", ""},
      {"piece without equals sign", "text", ""},
      {"absent", "t=1", std::nullopt},
      {"only in a piece that does not decode", "text=%zz", std::nullopt},
      {"first decodable piece counts", "text=%zz&text=&text=b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = platform::QueryFind(c.query, "text");
    ASSERT_EQ(found.has_value(), c.want.has_value());
    if (found) {
      EXPECT_EQ(*found, *c.want);
    }
  }
}

TEST(PercentDecode, PlusIsABlankOnlyWhenAsked) {
  auto query = platform::PercentDecode("a+b%20c", true);
  ASSERT_FALSE(query.err);
  EXPECT_EQ(query.value, "a b c");
  auto path = platform::PercentDecode("a+b%20c", false);
  ASSERT_FALSE(path.err);
  EXPECT_EQ(path.value, "a+b c");
}

TEST(PercentDecode, RefusesMalformedEscapes) {
  for (const auto text : {"%"sv, "%4"sv, "a%zz"sv, "%g0"sv, "%0g"sv, "ok%"sv}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(platform::PercentDecode(text, false).err);
  }
  auto nul = platform::PercentDecode("%00", false);
  ASSERT_FALSE(nul.err);
  EXPECT_EQ(nul.value, "\0"sv);
}

TEST(QueryHasSemicolon, FindsItAnywhere) {
  EXPECT_TRUE(platform::QueryHasSemicolon("t=1;r=2"));
  EXPECT_TRUE(platform::QueryHasSemicolon(";"));
  EXPECT_FALSE(platform::QueryHasSemicolon("t=1&r=%3B"));
  EXPECT_FALSE(platform::QueryHasSemicolon(""));
}

}  // namespace
