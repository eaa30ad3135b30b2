#include "service/validator.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>

#include "otherlib/otherlib.hpp"
#include "platform/http.hpp"
#include "service/routes.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/fixture_fonts.hpp"
#include "support/temp_tree.hpp"
#include "support/test_fontdirs.hpp"

namespace {

using namespace std::string_literals;

// The grammar of RFC 9110 section 13.1.2, If-None-Match = "*" / #entity-tag,
// with the list rule of section 5.6.1 that lets a recipient take empty
// elements.
TEST(NamesTag, TakesStarOrAListHoldingTheTagWeakOrStrong) {
  static const struct {
    std::string_view ifNoneMatch;
    bool named;
  } cases[] = {
      {R"("abc")", true},
      {R"(W/"abc")", true},
      {R"("x", "abc")", true},
      {"\t\"x\" ,W/\"abc\" , ", true},
      {R"(, ,"abc",,)", true},
      {" * ", true},
      {"\"\x80\xff\", \"abc\"", true},  // obs-text is an etagc
      {R"("abcd")", false},
      {R"("ABC")", false},
      {R"("")", false},
      {"", false},
      {" , ", false},
      // Malformed anywhere: names nothing, whatever else the list holds.
      {R"(abc)", false},
      {R"("abc)", false},
      {R"(w/"abc")", false},
      {R"(W/ "abc")", false},
      {R"("abc" "abc")", false},
      {R"("ab"c", "abc")", false},
      {R"("a b", "abc")", false},
      {R"("abc", garbage)", false},
      {R"(*, "abc")", false},
      {R"("abc", *)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ifNoneMatch);
    EXPECT_EQ(service::namesTag(c.ifNoneMatch, "\"abc\""), c.named);
  }
}

const service::Settings settings{"0123456789abcdef"};

platform::Request signedRequest(std::string method, const std::string& path, std::string ifNoneMatch = "") {
  const std::string t = std::to_string(std::time(nullptr));
  return {std::move(method), path,
          "t=" + t + "&r=q&s=" + otherlib::SignSha256(settings.signingKey, path + t + "q"), std::move(ifNoneMatch)};
}

platform::ReplyRecorder answer(const platform::Request& request, bool head = false) {
  platform::ReplyRecorder reply(head);
  const auto* handler = service::makeRoutes(settings).find(request.path);
  EXPECT_NE(handler, nullptr) << request.path;
  if (handler) (*handler)(reply, request);
  return reply;
}

std::string header(const platform::ReplyRecorder& reply, std::string_view name) {
  const std::string* value = reply.sent.get(name);
  return value ? *value : "(none)";
}

class ListingValidator : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& fonts = fixtures::FixtureFonts::Get();
    std::filesystem::create_directories(tree_.path("user"));
    std::filesystem::copy_file(fonts.Path("FixtureSans-Regular.ttf"), tree_.path("user/FixtureSans-Regular.ttf"));
    findfonttest::setFontDirectories({tree_.path("user/"), tree_.path("system/")});
  }
  void TearDown() override { findfonttest::setFontDirectories({}); }

  [[nodiscard]] std::string stamp() {
    const auto reply = answer(signedRequest("GET", "/font/stamp"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(header(reply, "Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(header(reply, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(header(reply, "Cache-Control"), "no-store");
    EXPECT_TRUE(std::regex_match(reply.body, std::regex("\"[0-9a-f]{32}\""))) << reply.body;
    return reply.body.substr(1, reply.body.size() - 2);
  }

  findfonttest::TempTree tree_;
};

// Both listing routes tag their 200 with the stamp "/font/stamp" gives,
// and answer a GET or HEAD that names it with a 304 of headers only.
TEST_F(ListingValidator, TagsTheListingAndAnswersWhatNamesTheTagWith304) {
  const std::string tag = "\"" + stamp() + "\"";
  const struct {
    const char* name;
    std::string method;
    std::string ifNoneMatch;
    int status;
  } cases[] = {
      {"no condition", "GET", "", 200},
      {"the tag", "GET", tag, 304},
      {"the tag, weak, among others", "GET", "\"old\", W/" + tag, 304},
      {"any tag", "GET", "*", 304},
      {"the tag of a HEAD", "HEAD", tag, 304},
      {"another tag", "GET", "\"" + std::string(32, '0') + "\"", 200},
      {"the stamp without its quotes", "GET", tag.substr(1, 32), 200},
      {"a preflight's condition is ignored", "OPTIONS", tag, 200},
      {"a POST's condition is ignored", "POST", tag, 200},
  };
  for (const char* route : {"/font/list", "/font/faces"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route) + ": " + c.name);
      const auto reply = answer(signedRequest(c.method, route, c.ifNoneMatch), c.method == "HEAD");
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(header(reply, "ETag"), tag);
      EXPECT_EQ(header(reply, "Cache-Control"), "no-store");
      EXPECT_EQ(header(reply, "Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(header(reply, "Access-Control-Expose-Headers"), "ETag");
      if (c.status == 304) {
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(header(reply, "Content-Type"), "(none)");
        EXPECT_EQ(header(reply, "Content-Length"), "(none)");
      } else {
        EXPECT_EQ(header(reply, "Content-Type"), "application/json;charset=UTF-8");
        if (c.method != "HEAD") {
          EXPECT_NE(reply.body.find("\"FixtureSans-Regular\""), std::string::npos);
        }
      }
    }
  }
}

TEST_F(ListingValidator, ATagOfAnotherTreeGetsTheNewListing) {
  const std::string before = "\"" + stamp() + "\"";
  std::filesystem::remove(tree_.path("user/FixtureSans-Regular.ttf"));
  const auto reply = answer(signedRequest("GET", "/font/list", before));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "[]");
  EXPECT_EQ(header(reply, "ETag"), "\"" + stamp() + "\"");
  EXPECT_NE(header(reply, "ETag"), before);
}

// A stamp cut short by a shortage is no stamp: every route that needs one
// fails with the error reply, never a 304 or a 200 with a wrong tag.
TEST_F(ListingValidator, ShortageOfDescriptorsFailsEveryRouteThatStamps) {
  const std::string tag = "\"" + stamp() + "\"";
  for (const char* route : {"/font/stamp", "/font/list", "/font/faces"}) {
    SCOPED_TRACE(route);
    const auto request = signedRequest("GET", route, tag);
    const auto reply = findfonttest::ShortOfDescriptors([&] { return answer(request); });
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "open " + tree_.path("user/") + ": Too many open files\n");
    EXPECT_EQ(header(reply, "ETag"), "(none)");
  }
}

}  // namespace
