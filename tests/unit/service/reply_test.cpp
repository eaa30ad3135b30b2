#include <gtest/gtest.h>


#include "platform/http.hpp"
#include "service/reply.hpp"
#include "service/routes.hpp"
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
  expectCrossOrigin(reply.sent, false);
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
    expectCrossOrigin(reply.sent, false);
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
