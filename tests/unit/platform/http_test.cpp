#include "platform/http.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/http_server.hpp"
#include "platform/unique_fd.hpp"

namespace {

TEST(Headers, NamesIgnoreCaseAndSetReplacesEveryValue) {
  platform::Headers h;
  h.set("Content-Type", "text/plain");
  h.add("X-Tag", "one");
  h.add("x-tag", "two");
  h.set("Vary", "Origin");
  ASSERT_NE(h.get("content-type"), nullptr);
  EXPECT_EQ(*h.get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(*h.get("X-TAG"), "one");

  h.set("X-Tag", "three");
  const std::vector<std::pair<std::string, std::string>> want{
      {"Content-Type", "text/plain"}, {"X-Tag", "three"}, {"Vary", "Origin"}};
  EXPECT_EQ(h.fields(), want);

  h.erase("x-TAG");
  EXPECT_EQ(h.get("X-Tag"), nullptr);
  EXPECT_EQ(h.fields().size(), 2u);
}

TEST(Router, MatchesExactPathsOnly) {
  platform::Router router;
  router.handle("/font/list", [](platform::ReplyWriter& w, const platform::Request&) { w.write("list"); });
  EXPECT_NE(router.find("/font/list"), nullptr);
  for (const std::string_view path : {"/font/list/", "/font/lists", "/font", "/Font/list", ""})
    EXPECT_EQ(router.find(path), nullptr) << path;
}

TEST(ReplyRecorder, CommitsOnFirstWriteAndKeepsTheHeadersOfThatMoment) {
  platform::ReplyRecorder r;
  r.header().set("X-Before", "1");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.write("ab"));
  r.header().set("X-After", "1");
  r.writeHeader(500);
  EXPECT_TRUE(r.write("cd"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.sent.get("X-Before"), nullptr);
  EXPECT_EQ(r.sent.get("X-After"), nullptr);
  EXPECT_EQ(r.body, "abcd");
}

platform::UniqueFd memoryFile(const std::string& content) {
  platform::UniqueFd fd(::memfd_create("reply-recorder-test", MFD_CLOEXEC));
  if (fd && ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) fd.reset();
  return fd;
}

TEST(ReplyRecorder, SendFileReadsTheRangeAndStopsAtTheEnd) {
  const auto file = memoryFile("0123456789");
  ASSERT_TRUE(file);
  platform::ReplyRecorder r;
  EXPECT_EQ(r.sendFile(file.get(), 2, 3), 3u);
  EXPECT_EQ(r.sendFile(file.get(), 8, 100), 2u);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "23489");
}

TEST(ReplyRecorder, HeadCountsButKeepsNoBody) {
  const auto file = memoryFile("0123456789");
  ASSERT_TRUE(file);
  platform::ReplyRecorder r(true);
  r.writeHeader(201);
  EXPECT_TRUE(r.write("abc"));
  EXPECT_EQ(r.sendFile(file.get(), 0, 10), 10u);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "");
}

TEST(HttpDate, ImfFixdate) {
  static const struct {
    std::int64_t unix;
    std::string_view want;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},  // the example of RFC 7231 section 7.1.1.1
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1703980799, "Sat, 30 Dec 2023 23:59:59 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::HttpDate(c.unix), c.want) << c.unix;
}

}  // namespace
