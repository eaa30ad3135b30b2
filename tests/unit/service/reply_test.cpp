#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/http.hpp"
#include "service/reply.hpp"
#include "service/routes.hpp"
#include "support/temp_tree.hpp"
#include "support/test_fontdirs.hpp"
#include "signed_request.hpp"

namespace {

const service::Settings settings{"0123456789abcdef"};

platform::Request signedRequest(const std::string& path, const std::string& extra = "") {
  return servicetest::SignedRequest(settings.signingKey, path, "GET", extra);
}

void expectCrossOrigin(const platform::Headers& h, bool present) {
  const struct {
    const char* name;
    const char* value;
  } want[] = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token"},
      {"Access-Control-Allow-Credentials", "true"},
      {"Access-Control-Allow-Methods", "GET, OPTIONS"},
  };
  for (const auto& w : want) {
    const std::string* got = h.get(w.name);
    if (!present) {
      EXPECT_EQ(got, nullptr) << w.name;
    } else {
      ASSERT_NE(got, nullptr) << w.name;
      EXPECT_EQ(*got, w.value);
    }
  }
}

TEST(ErrorReply, IsPlainTextWithANewline) {
  platform::ReplyRecorder reply;
  service::errorReply(reply, "sign wrong");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "sign wrong\n");
  ASSERT_NE(reply.sent.get("Content-Type"), nullptr);
  EXPECT_EQ(*reply.sent.get("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_NE(reply.sent.get("X-Content-Type-Options"), nullptr);
  EXPECT_EQ(*reply.sent.get("X-Content-Type-Options"), "nosniff");
  expectCrossOrigin(reply.sent, true);
}

// A page on another origin reads why it was refused: every refusal and
// failure of a route carries the cross-origin headers that its successful
// replies carry, and nothing else changes.
TEST(ErrorReply, EveryRouteRefusesReadably) {
  const findfonttest::TempTree tree;
  tree.dir("user");
  findfonttest::setFontDirectories({tree.path("user/")});
  const platform::Router router = service::makeRoutes(settings);
  const std::string unsigned_ = "t=1&r=a&s=b";
  const std::string t = std::to_string(std::time(nullptr));
  static const std::vector<std::pair<std::string, std::string>> want = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token"},
      {"Access-Control-Allow-Credentials", "true"},
      {"Access-Control-Allow-Methods", "GET, OPTIONS"},
      {"Content-Type", "text/plain; charset=utf-8"},
      {"X-Content-Type-Options", "nosniff"},
  };
  const struct {
    std::string name;
    platform::Request request;
    std::string body;
  } cases[] = {
      {"stale time", {"GET", "/font/version", unsigned_}, "time wrong\n"},
      {"no random value", {"GET", "/font/list", "t=" + t + "&s=b"}, "rand wrong\n"},
      {"wrong signature", {"GET", "/font/faces", "t=" + t + "&r=a&s=b"}, "sign wrong\n"},
      {"stamp, stale time", {"GET", "/font/stamp", unsigned_}, "time wrong\n"},
      {"file, no name", signedRequest("/font/file"), "file name can not be empty\n"},
      {"file not found", signedRequest("/font/file", "&fn=Missing.ttf"),
       "cannot find font 'Missing.ttf' in user or system directories\n"},
      {"preview not found", signedRequest("/font/preview", "&fn=Missing.ttf&index=0&text=a"),
       "cannot find font 'Missing.ttf' in user or system directories\n"},
      {"preview, no text", signedRequest("/font/preview", "&fn=Missing.ttf&index=0"), "text is missing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Route* route = router.find(c.request.path);
    ASSERT_NE(route, nullptr);
    platform::ReplyRecorder reply;
    route->handler(reply, c.request);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.sent.fields(), want);
  }
  // What the HTTP layer refuses before any route carries the same set.
  const std::vector<std::pair<std::string, std::string>> crossOrigin(want.begin(), want.begin() + 4);
  EXPECT_EQ(router.ownReplyHeaders().fields(), crossOrigin);
  findfonttest::setFontDirectories({});
}

TEST(GetVersion, AnswersSignedRequestsOnly) {
  {
    platform::ReplyRecorder reply;
    service::getVersion(reply, signedRequest("/font/version"), settings);
    EXPECT_EQ(reply.status, 200);
    // The build's version, given to this test by its CMakeLists.txt.
    EXPECT_EQ(reply.body, "\"" EXPECTED_VERSION "\"");
    ASSERT_NE(reply.sent.get("Content-Type"), nullptr);
    EXPECT_EQ(*reply.sent.get("Content-Type"), "application/json;charset=UTF-8");
    expectCrossOrigin(reply.sent, true);
  }
  {
    platform::ReplyRecorder reply;
    service::getVersion(reply, {"GET", "/font/version", "t=1&r=a&s=b"}, settings);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "time wrong\n");
    expectCrossOrigin(reply.sent, true);
  }
}

TEST(GetFontfile, NeedsAFileName) {
  for (const std::string extra : {"", "&fn=", "&fn=%zz"}) {
    platform::ReplyRecorder reply;
    service::getFontfile(reply, signedRequest("/font/file", extra), settings);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "file name can not be empty\n");
  }
}

}  // namespace
