#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/preview.hpp"

namespace {

using namespace std::string_view_literals;

TEST(ParsePreviewQuery, ReadsIndexInstanceAndText) {
  static const struct {
    std::string_view name;
    std::string_view query;
    std::uint64_t index;
    std::optional<std::uint32_t> instance;
    std::vector<std::uint32_t> codePoints;
  } cases[] = {
      {"text alone: face 0, no instance", "text=ab", 0, std::nullopt, {0x61, 0x62}},
      {"empty index and instance are absent", "index=&instance=&text=a", 0, std::nullopt, {0x61}},
      {"both given", "index=2&instance=0&text=a", 2, 0, {0x61}},
      {"leading zeros", "index=007&instance=010&text=a", 7, 10, {0x61}},
      {"past 64 bits reads as the largest", "index=99999999999999999999999&text=a", UINT64_MAX, std::nullopt, {0x61}},
      {"past 32 bits reads as the largest instance", "instance=4294967296&text=a", 0, UINT32_MAX, {0x61}},
      {"text percent-encoded, plus a blank", "text=%C3%A9+e", 0, std::nullopt, {0x20, 0x65, 0xE9, 0x301}},
      {"a blank alone is text", "text=+", 0, std::nullopt, {0x20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = service::ParsePreviewQuery(c.query);
    ASSERT_FALSE(parsed.err) << parsed.err.text;
    EXPECT_EQ(parsed.value.Index, c.index);
    EXPECT_EQ(parsed.value.Instance, c.instance);
    EXPECT_EQ(parsed.value.CodePoints, c.codePoints);
  }
}

TEST(ParsePreviewQuery, NamesEachFault) {
  const std::string longest = "text=" + std::string(service::MaxPreviewCodePoints, 'a');
  const std::string tooLong = "text=" + std::string(service::MaxPreviewCodePoints + 1, 'a');
  // Four bytes each: the limit counts code points, not bytes.
  std::string wide = "text=";
  for (std::size_t i = 0; i < service::MaxPreviewCodePoints; ++i) wide += "%F0%9F%98%80";
  EXPECT_FALSE(service::ParsePreviewQuery(longest).err);
  EXPECT_FALSE(service::ParsePreviewQuery(wide).err);

  static const struct {
    std::string_view name;
    std::string_view query;
    std::string_view error;
  } cases[] = {
      {"index with a sign", "index=+1&text=a", "index is not a decimal number"},
      {"index negative", "index=-1&text=a", "index is not a decimal number"},
      {"index with a blank", "index=1+&text=a", "index is not a decimal number"},
      {"index in hexadecimal", "index=0x1&text=a", "index is not a decimal number"},
      {"instance with a fraction", "instance=1.0&text=a", "instance is not a decimal number"},
      {"instance in words", "instance=Bold&text=a", "instance is not a decimal number"},
      {"no text", "index=0", "text is missing"},
      {"text that does not decode", "text=%zz", "text is not valid percent-encoded UTF-8"},
      {"text ending in half an escape", "index=0&text=a%2", "text is not valid percent-encoded UTF-8"},
      {"a text key that does not decode", "te%zzxt=a", "text is missing"},
      {"text empty", "text=", "text is empty"},
      {"text without equals sign", "text", "text is empty"},
      {"text cut short", "text=a%C3", "text is not UTF-8"},
      {"text with a surrogate", "text=%ED%A0%80", "text is not UTF-8"},
      {"text with an overlong form", "text=%C0%AF", "text is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::ParsePreviewQuery(c.query).err.text, c.error);
  }
  EXPECT_EQ(service::ParsePreviewQuery(tooLong).err.text, "text is too long: 1001 code points, at most 1000");
}

TEST(PreviewContentType, FollowsTheOutlines) {
  static const struct {
    std::string_view font;
    std::string_view type;
  } cases[] = {
      {"OTTO\0\x0b"sv, "font/otf"},
      {"\0\x01\0\0\0\x0b"sv, "font/ttf"},
      {"true"sv, "font/ttf"},
      {"OTT"sv, "font/ttf"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::PreviewContentType(c.font), c.type);
}

}  // namespace
