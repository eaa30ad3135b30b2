#include "gather/stamp.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "support/descriptor_shortage.hpp"
#include "support/temp_tree.hpp"
#include "support/test_fontdirs.hpp"

namespace {

namespace fs = std::filesystem;
using findfonttest::TempTree;

constexpr const char* Seed = "v0.0.0";

std::string stampOf() {
  const auto stamp = findfont::Stamp(Seed);
  EXPECT_FALSE(stamp.err) << stamp.err.text;
  return stamp.value;
}

timespec modifiedAt(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mtim;
}

void setModified(const std::string& path, timespec when) {
  const timespec times[2] = {{0, UTIME_OMIT}, when};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The three font directories of each case: user/ and system/ hold fonts,
// library/ is empty and missing/ does not exist. elsewhere/ is outside
// them, reached by user/Link.ttf and user/linkdir, which is not entered.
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

TEST(Stamp, IsHexadecimalAndTheSameUntilSomethingChanges) {
  const TempTree tree;
  plantTree(tree);
  const std::string first = stampOf();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
  EXPECT_EQ(stampOf(), first);
  EXPECT_NE(findfont::Stamp("v0.0.1").value, first) << "another seed, another stamp";
  findfonttest::setFontDirectories({});
}

// Each case starts from a fresh tree and changes one thing; the stamp
// changes exactly when what a listing reads may have.
TEST(Stamp, ChangesWithWhatTheListingReadsAndNothingElse) {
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
      {"a dangling link's file appears", [](const TempTree& t) { t.file("elsewhere/none.ttf"); }, true},
      {"a font file made unreadable", [](const TempTree& t) { fs::permissions(t.path("user/A.ttf"), fs::perms::none); },
       true},
      {"a missing font directory made", [](const TempTree& t) { t.dir("missing"); }, true},
      {"an empty font directory removed", [](const TempTree& t) { fs::remove(t.path("library")); }, true},
      {"nothing", [](const TempTree&) {}, false},
      {"a font file read", [](const TempTree& t) { std::ifstream(t.path("user/A.ttf")).get(); }, false},
      {"a file that is no font added", [](const TempTree& t) { t.file("user/readme.txt"); }, false},
      {"a file that is no font rewritten", [](const TempTree& t) { t.file("user/notes.txt", "other notes"); }, false},
      {"a font file below a linked directory added", [](const TempTree& t) { t.file("elsewhere/New.ttf"); }, false},
      {"a font file outside the font directories rewritten",
       [](const TempTree& t) { t.file("elsewhere/other.ttf", "changed"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempTree tree;
    plantTree(tree);
    const std::string before = stampOf();
    c.change(tree);
    EXPECT_EQ(stampOf() != before, c.changes);
  }
  findfonttest::setFontDirectories({});
}

// A walk cut short by a shortage is no stamp of the whole tree.
TEST(Stamp, ShortageOfDescriptorsFailsTheStamp) {
  const TempTree tree;
  plantTree(tree);
  const auto stamp = findfonttest::ShortOfDescriptors([] { return findfont::Stamp(Seed); });
  EXPECT_EQ(stamp.err.text, "open " + tree.path("user/") + ": Too many open files");
  EXPECT_TRUE(stamp.err.resource);
  EXPECT_EQ(stamp.value, "");
  findfonttest::setFontDirectories({});
}

}  // namespace
