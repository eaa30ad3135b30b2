#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "otherlib/otherlib.hpp"
#include "service/pairings.hpp"
#include "service/sign.hpp"
#include "support/temp_tree.hpp"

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

// A site's key signs only the requests that name the site in their Origin;
// the signing key signs every request, whatever it names.
class CheckSignature : public ::testing::Test {
 protected:
  static constexpr std::int64_t now = 1700000000;
  static constexpr const char* site = "https://app.example";

  void SetUp() override {
    auto granted = pairings.grant(site, now);
    ASSERT_FALSE(granted.err) << granted.err.text;
    siteKey = granted.value;
    settings.signingKey = "0123456789abcdef";
    settings.pairings = &pairings;
  }

  [[nodiscard]] static platform::Request signedRequest(const std::string& key, std::string origin,
                                                       std::int64_t t = now) {
    const std::string ts = std::to_string(t);
    platform::Request request{"GET", "/font/version",
                              "t=" + ts + "&r=abc&s=" + otherlib::SignSha256(key, "/font/version" + ts + "abc")};
    request.origin = std::move(origin);
    return request;
  }

  // Replaces the file whole, as an editor would, with text.
  void rewrite(const std::string& text) const {
    const std::string fresh = pairings.path() + ".new";
    std::ofstream(fresh, std::ios::binary) << text;
    std::filesystem::rename(fresh, pairings.path());
  }

  findfonttest::TempTree tree;
  service::Pairings pairings{tree.path("state/pairings")};
  service::Settings settings;
  std::string siteKey;
};

TEST_F(CheckSignature, PairedKeyOnlyUnderItsOrigin) {
  const std::string signingKey = settings.signingKey;
  const std::string strangerKey = "fedcba9876543210";
  const struct {
    const char* name;
    const std::string& key;
    std::string origin;
    std::int64_t t;
    const char* want;
  } cases[] = {
      {"site's key under its origin", siteKey, site, now, ""},
      {"site's key under another origin", siteKey, "https://evil.example", now, "sign wrong"},
      {"site's key under its origin with a path", siteKey, "https://app.example/", now, "sign wrong"},
      {"site's key under two origins", siteKey, "https://app.example, https://app.example", now, "sign wrong"},
      {"site's key with no origin", siteKey, "", now, "sign wrong"},
      {"site's key out of time", siteKey, site, now - 16, "time wrong"},
      {"unpaired key under the site's origin", strangerKey, site, now, "sign wrong"},
      {"signing key under the site's origin", signingKey, site, now, ""},
      {"signing key under another origin", signingKey, "https://evil.example", now, ""},
      {"signing key with no origin", signingKey, "", now, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::checkSignature(signedRequest(c.key, c.origin, c.t), settings, now).text, c.want);
  }
}

TEST_F(CheckSignature, RemovedSiteRefusedFromTheNextRequest) {
  ASSERT_TRUE(service::checkSignature(signedRequest(siteKey, site), settings, now).text.empty());
  ASSERT_FALSE(pairings.remove(site));
  EXPECT_EQ(service::checkSignature(signedRequest(siteKey, site), settings, now).text, "sign wrong");
  EXPECT_EQ(service::checkSignature(signedRequest(settings.signingKey, site), settings, now).text, "");
}

TEST_F(CheckSignature, MalformedFileHonoursNoSiteKey) {
  std::ifstream in(pairings.path(), std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(good.find(site), std::string::npos);
  // The site's own line is intact; one line beside it is not.
  rewrite(good + "not a pairing\n");
  EXPECT_EQ(service::checkSignature(signedRequest(siteKey, site), settings, now).text, "sign wrong");
  EXPECT_EQ(service::checkSignature(signedRequest(settings.signingKey, site), settings, now).text, "");
  rewrite(good);
  EXPECT_EQ(service::checkSignature(signedRequest(siteKey, site), settings, now).text, "");
}

TEST_F(CheckSignature, WithoutPairingsOnlyTheSigningKey) {
  settings.pairings = nullptr;
  EXPECT_EQ(service::checkSignature(signedRequest(siteKey, site), settings, now).text, "sign wrong");
  EXPECT_EQ(service::checkSignature(signedRequest(settings.signingKey, site), settings, now).text, "");
}

}  // namespace
