#include "platform/path_clean.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(CleanPath, Table) {
  // Lexical cleaning as RFC 3986 section 5.2.4 removes dot segments, with
  // runs of "/" merged, the result rooted and a trailing "/" kept.
  static const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"x", "/x"},
      {"font/list", "/font/list"},
      {"/font/list", "/font/list"},
      {"/font//list", "/font/list"},
      {"//", "/"},
      {"///a///b///", "/a/b/"},
      {"/font/list/", "/font/list/"},
      {"/a/./b/../c/", "/a/c/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/../../a/../..", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/./", "/"},
      {"/.", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..a/b../.../", "/..a/b../.../"},
      {"/.hidden", "/.hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::CleanPath(c.in), c.want);
  }
}

TEST(CleanPath, CleanFormIsAFixedPoint) {
  for (const std::string_view in : {"/a//b/../c/", "x/./y", "/../", "/a/b/c"}) {
    const auto once = platform::CleanPath(in);
    EXPECT_EQ(platform::CleanPath(once), once) << in;
  }
}

}  // namespace
