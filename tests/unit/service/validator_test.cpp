#include "service/validator.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/worker_pool.hpp"
#include "service/routes.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/fixture_fonts.hpp"
#include "support/temp_tree.hpp"
#include "support/test_fontdirs.hpp"
#include "signed_request.hpp"

namespace {

namespace fs = std::filesystem;
using findfonttest::modifiedAt;
using findfonttest::setModified;
using findfonttest::TempTree;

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
  return servicetest::SignedRequest(settings.signingKey, path, std::move(method), {}, std::move(ifNoneMatch));
}

platform::ReplyRecorder answer(const platform::Request& request, bool head = false) {
  platform::ReplyRecorder reply(head);
  const platform::Router routes = service::makeRoutes(settings);
  const auto* route = routes.find(request.path);
  EXPECT_NE(route, nullptr) << request.path;
  if (route) route->handler(reply, request);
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

// Four font directories: user/ and system/ hold files named like fonts,
// library/ is empty and missing/ does not exist. elsewhere/ lies outside
// them, reached by user/Link.ttf, and by user/linkdir, which is not entered.
void plantTree(const TempTree& tree) {
  tree.file("user/A.ttf", "font a");
  tree.file("user/sub/B.otf", "font b");
  tree.file("user/notes.txt", "not a font");
  tree.file("user/x.ttf/readme", "a directory named like a font");
  tree.file("elsewhere/real.ttf", "linked font");
  tree.file("elsewhere/other.ttf", "another font");
  tree.link("user/Link.ttf", "../elsewhere/real.ttf");
  tree.link("user/linkdir", "../elsewhere");
  tree.link("user/Dangling.ttf", "../elsewhere/none.ttf");
  tree.dir("library");
  tree.file("system/C.ttc", "font c");
  findfonttest::setFontDirectories(
      {tree.path("user/"), tree.path("library/"), tree.path("missing/"), tree.path("system/")});
}

std::string stampNow(platform::WorkerPool* pool) {
  const auto stamp = service::stampFontDirectories(pool);
  EXPECT_FALSE(stamp.err) << stamp.err.text;
  return stamp.value;
}

// Each case starts from a fresh tree and changes one thing: the stamp
// changes exactly when what a listing reads may have, is the same with a
// pool as without, and is what both listing routes give as their tag.
TEST(StampFontDirectories, ChangesWithWhatTheListingReadsAndIsTheListingsTag) {
  const struct {
    const char* name;
    std::function<void(const TempTree&)> change;
    bool changes;
  } cases[] = {
      {"a font file added", [](const TempTree& t) { t.file("user/sub/New.ttf"); }, true},
      {"a font file removed", [](const TempTree& t) { fs::remove(t.path("user/sub/B.otf")); }, true},
      {"a font file renamed", [](const TempTree& t) { fs::rename(t.path("user/A.ttf"), t.path("user/A2.ttf")); },
       true},
      {"a font file replaced by another of the same size and time",
       [](const TempTree& t) {
         t.file("user/A.ttf.new", "font z");
         setModified(t.path("user/A.ttf.new"), modifiedAt(t.path("user/A.ttf")));
         fs::rename(t.path("user/A.ttf.new"), t.path("user/A.ttf"));
       },
       true},
      {"a font file touched",
       [](const TempTree& t) {
         timespec when = modifiedAt(t.path("user/A.ttf"));
         ++when.tv_sec;
         setModified(t.path("user/A.ttf"), when);
       },
       true},
      {"a font file truncated, its time kept",
       [](const TempTree& t) {
         const timespec when = modifiedAt(t.path("system/C.ttc"));
         fs::resize_file(t.path("system/C.ttc"), 2);
         setModified(t.path("system/C.ttc"), when);
       },
       true},
      {"the file behind a link rewritten", [](const TempTree& t) { t.file("elsewhere/real.ttf", "longer font"); },
       true},
      {"a link pointed elsewhere",
       [](const TempTree& t) {
         fs::remove(t.path("user/Link.ttf"));
         t.link("user/Link.ttf", "../elsewhere/other.ttf");
       },
       true},
      {"a dangling link's file made", [](const TempTree& t) { t.file("elsewhere/none.ttf"); }, true},
      {"a font file's mode changed",
       [](const TempTree& t) { fs::permissions(t.path("user/A.ttf"), fs::perms::none); }, true},
      // The listing cannot open it as a font file, so its facts come from
      // stat, as in a walk with stat alone.
      {"a FIFO named like a font file made",
       [](const TempTree& t) { ASSERT_EQ(::mkfifo(t.path("user/Pipe.ttf").c_str(), 0600), 0); }, true},
      {"a missing font directory made", [](const TempTree& t) { t.dir("missing"); }, true},
      {"an empty font directory removed", [](const TempTree& t) { fs::remove(t.path("library")); }, true},
      {"nothing", [](const TempTree&) {}, false},
      {"a font file read", [](const TempTree& t) { std::ifstream(t.path("user/A.ttf")).get(); }, false},
      {"a file that is no font added", [](const TempTree& t) { t.file("user/readme.txt"); }, false},
      {"a file that is no font rewritten", [](const TempTree& t) { t.file("user/notes.txt", "other notes"); },
       false},
      {"a font file below a linked directory added", [](const TempTree& t) { t.file("elsewhere/New.ttf"); },
       false},
      {"a font file outside the font directories rewritten",
       [](const TempTree& t) { t.file("elsewhere/other.ttf", "changed"); }, false},
  };
  platform::WorkerPool pool(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempTree tree;
    plantTree(tree);
    const std::string before = stampNow(nullptr);
    EXPECT_EQ(stampNow(&pool), before);
    c.change(tree);
    const std::string after = stampNow(nullptr);
    EXPECT_EQ(after != before, c.changes);
    EXPECT_EQ(stampNow(&pool), after);
    for (const char* route : {"/font/list", "/font/faces"}) {
      EXPECT_EQ(header(answer(signedRequest("GET", route)), "ETag"), "\"" + after + "\"") << route;
    }
  }
  findfonttest::setFontDirectories({});
}

}  // namespace
