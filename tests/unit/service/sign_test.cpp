#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "otherlib/otherlib.hpp"
#include "service/sign.hpp"

namespace {

using namespace std::string_literals;

TEST(ParseTimestamp, FollowsSignedDecimalRules) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  static const struct {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"1700000000", 1700000000}, {"+1700000000", 1700000000}, {"-5", -5}, {"007", 7},
      {"", 0}, {"+", 0}, {"abc", 0}, {"12a", 0}, {" 12", 0}, {"1e3", 0},
      {"9223372036854775807", max}, {"9223372036854775808", max}, {"99999999999999999999999", max},
      {"-9223372036854775808", min}, {"-9223372036854775809", min},
  };
  for (const auto& c : cases) EXPECT_EQ(service::parseTimestamp(c.text), c.value) << c.text;
}

// Signatures below were computed with Python's hmac module under the key
// "0123456789abcdef".
TEST(Sign, RefusesAndAcceptsInOrder) {
  const std::string key = "0123456789abcdef";
  constexpr std::int64_t now = 1700000000;
  const std::string good = "d7d73a926cb923822ffddf732cda635e88727691b075ff2c7463c68ba9a41d51";
  const std::string goodAPlusB = "83d176789f83b793b4f62926d3c7dcdc539d742ab37d7bffe2bfee02bd68d8bc";
  const auto withT = [&](std::int64_t t) {
    return "t=" + std::to_string(t) + "&r=abc&s=" + otherlib::SignSha256(key, "/font/version" + std::to_string(t) + "abc");
  };
  static const auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const struct {
    const char* name;
    std::string query;
    std::string want;
  } cases[] = {
      {"valid", "t=1700000000&r=abc&s=" + good, ""},
      {"plus sign in t", "t=%2B1700000000&r=abc&s=" + good, ""},
      {"r read with + as a blank", "t=1700000000&r=a+b&s=" + goodAPlusB, ""},
      {"other keys unsigned", "fn=x.ttf&t=1700000000&r=abc&s=" + good + "&fn=y.ttf", ""},
      {"t zero", "t=0&r=abc&s=" + otherlib::SignSha256(key, "/font/version0abc"), "time wrong"},
      {"t 15 s old", withT(now - 15), ""},
      {"t 15 s ahead", withT(now + 15), ""},
      {"t 16 s old", withT(now - 16), "time wrong"},
      {"t 16 s ahead", withT(now + 16), "time wrong"},
      {"t not a number", "t=abc&r=abc&s=" + good, "time wrong"},
      {"t at the 64-bit maximum", "t=9223372036854775807&r=abc&s=" + good, "time wrong"},
      {"t at the 64-bit minimum", "t=-9223372036854775808&r=abc&s=" + good, "time wrong"},
      {"t beyond the range", "t=-99999999999999999999&r=abc&s=" + good, "time wrong"},
      {"t and r joined by ;", "t=1700000000;r=abc&s=" + good, "time wrong"},
      {"r absent", "t=1700000000&s=" + good, "rand wrong"},
      {"r malformed escape", "t=1700000000&r=%zz&s=" + good, "rand wrong"},
      {"s absent", "t=1700000000&r=abc", "sign wrong"},
      {"s upper case", "t=1700000000&r=abc&s=" + upper(good), "sign wrong"},
      {"s truncated", "t=1700000000&r=abc&s=" + good.substr(0, 63), "sign wrong"},
      {"s over another path", "t=1700000000&r=abc&s=" + otherlib::SignSha256(key, "/font/list1700000000abc"), "sign wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Request request{"GET", "/font/version", c.query};
    EXPECT_EQ(service::sign(request, key, now).text, c.want);
  }
}

}  // namespace
