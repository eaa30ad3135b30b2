#include "gather/stamp.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"
#include "support/temp_tree.hpp"
#include "support/test_fontdirs.hpp"

namespace {

using findfonttest::TempTree;

findfont::FileFacts examined(const std::string& path, int directory) {
  const auto facts = findfont::ExamineFontFile(path, directory);
  EXPECT_FALSE(facts.err) << facts.err.text;
  return facts.value;
}

bool sameFacts(const findfont::FileFacts& a, const findfont::FileFacts& b) {
  return a.Examined == b.Examined && a.Size == b.Size && a.Inode == b.Inode &&
         a.Modified.tv_sec == b.Modified.tv_sec && a.Modified.tv_nsec == b.Modified.tv_nsec &&
         a.Changed.tv_sec == b.Changed.tv_sec && a.Changed.tv_nsec == b.Changed.tv_nsec;
}

// The facts are those of the file the path names, links followed, the same
// by name in the open directory as by the whole path.
TEST(ExamineFontFile, TakesTheFileThePathNamesByNameOrByPath) {
  const TempTree tree;
  tree.file("fonts/A.ttf", "12345");
  tree.link("fonts/Link.ttf", "A.ttf");
  tree.link("fonts/Dangling.ttf", "none.ttf");
  const platform::UniqueFd dir{::open(tree.path("fonts").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_TRUE(dir);
  struct stat info {};
  ASSERT_EQ(::stat(tree.path("fonts/A.ttf").c_str(), &info), 0);

  const auto a = examined(tree.path("fonts/A.ttf"), dir.get());
  EXPECT_TRUE(a.Examined);
  EXPECT_EQ(a.Size, 5u);
  EXPECT_EQ(a.Inode, info.st_ino);
  EXPECT_EQ(a.Modified.tv_sec, info.st_mtim.tv_sec);
  EXPECT_EQ(a.Modified.tv_nsec, info.st_mtim.tv_nsec);
  EXPECT_EQ(a.Changed.tv_nsec, info.st_ctim.tv_nsec);
  EXPECT_TRUE(sameFacts(examined(tree.path("fonts/A.ttf"), -1), a));
  EXPECT_TRUE(sameFacts(examined(tree.path("fonts/Link.ttf"), dir.get()), a));
  EXPECT_TRUE(sameFacts(examined(tree.path("fonts/Link.ttf"), -1), a));
  EXPECT_FALSE(examined(tree.path("fonts/Dangling.ttf"), dir.get()).Examined);
  EXPECT_FALSE(examined(tree.path("fonts/Missing.ttf"), -1).Examined);
}

std::string stampOf(const std::function<void(findfont::StampBuilder&)>& fill, std::string_view seed = "v1") {
  findfont::StampBuilder builder(seed);
  fill(builder);
  const auto stamp = builder.finish();
  EXPECT_FALSE(stamp.err) << stamp.err.text;
  return stamp.value;
}

// Every fact of every file, the order of the files, the seed and the state
// of each font directory make a stamp of their own.
TEST(StampBuilder, EveryInputMakesAStampOfItsOwn) {
  const TempTree tree;
  tree.dir("user");
  tree.file("other");
  findfonttest::setFontDirectories({tree.path("user/"), tree.path("missing/"), tree.path("other/")});
  findfont::FileFacts facts{true, 100, 7, {1700000000, 5}, {1700000001, 6}};
  const auto with = [](findfont::FileFacts f, const std::function<void(findfont::FileFacts&)>& change) {
    change(f);
    return f;
  };
  const auto one = [](std::string path, findfont::FileFacts f) {
    return [path, f](findfont::StampBuilder& b) { b.add(path, f); };
  };
  const struct {
    const char* name;
    std::string stamp;
  } cases[] = {
      {"one file", stampOf(one("/f/a.ttf", facts))},
      {"another path", stampOf(one("/f/b.ttf", facts))},
      {"another size", stampOf(one("/f/a.ttf", with(facts, [](auto& f) { f.Size = 101; })))},
      {"another inode", stampOf(one("/f/a.ttf", with(facts, [](auto& f) { f.Inode = 8; })))},
      {"modified a second later", stampOf(one("/f/a.ttf", with(facts, [](auto& f) { ++f.Modified.tv_sec; })))},
      {"modified a nanosecond later", stampOf(one("/f/a.ttf", with(facts, [](auto& f) { ++f.Modified.tv_nsec; })))},
      {"changed a second later", stampOf(one("/f/a.ttf", with(facts, [](auto& f) { ++f.Changed.tv_sec; })))},
      {"changed a nanosecond later", stampOf(one("/f/a.ttf", with(facts, [](auto& f) { ++f.Changed.tv_nsec; })))},
      {"modified and changed swapped",
       stampOf(one("/f/a.ttf", with(facts, [](auto& f) { std::swap(f.Modified, f.Changed); })))},
      {"not examined", stampOf(one("/f/a.ttf", {}))},
      {"no file", stampOf([](findfont::StampBuilder&) {})},
      {"two files",
       stampOf([&](findfont::StampBuilder& b) {
         b.add("/f/a.ttf", facts);
         b.add("/f/b.ttf", facts);
       })},
      {"the two the other way round",
       stampOf([&](findfont::StampBuilder& b) {
         b.add("/f/b.ttf", facts);
         b.add("/f/a.ttf", facts);
       })},
      {"another seed", stampOf(one("/f/a.ttf", facts), "v2")},
      {"a font directory made", [&] {
         tree.dir("missing");
         return stampOf(one("/f/a.ttf", facts));
       }()},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(std::regex_match(c.stamp, std::regex("[0-9a-f]{32}"))) << c.stamp;
    EXPECT_TRUE(seen.insert(c.stamp).second) << "the stamp of an earlier case";
  }
  EXPECT_EQ(stampOf(one("/f/a.ttf", facts)), cases[std::size(cases) - 1].stamp) << "the same inputs, the same stamp";
  findfonttest::setFontDirectories({});
}

// A walk folded group by group, as the listing folds its groups side by
// side, gives the stamp of the same walk added file by file, and a file
// moved from one group to the next changes it.
TEST(StampBuilder, GroupsFoldedApartGiveTheStampOfTheWholeWalk) {
  findfonttest::setFontDirectories({"/nonexistent-font-dir/"});
  constexpr std::size_t perGroup = findfont::StampBuilder::GroupFiles;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < 2 * perGroup + 7; ++i) paths.push_back("/f/" + std::to_string(i) + ".ttf");
  const findfont::FileFacts facts{true, 100, 7, {1700000000, 5}, {1700000001, 6}};
  const auto byFile = [&](std::size_t count) {
    return stampOf([&](findfont::StampBuilder& b) {
      for (std::size_t i = 0; i < count; ++i) b.add(paths[i], facts);
    });
  };
  const auto byGroup = [&](std::size_t count, std::size_t groupSize) {
    return stampOf([&](findfont::StampBuilder& b) {
      for (std::size_t first = 0; first < count; first += groupSize) {
        findfont::StampGroup group;
        for (std::size_t i = first; i < std::min(count, first + groupSize); ++i) group.add(paths[i], facts);
        b.addGroup(group.finish());
      }
    });
  };
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, perGroup, perGroup + 1, paths.size()}) {
    SCOPED_TRACE(std::to_string(count) + " files");
    EXPECT_EQ(byGroup(count, perGroup), byFile(count));
  }
  EXPECT_NE(byGroup(paths.size(), perGroup - 1), byFile(paths.size()));
  findfonttest::setFontDirectories({});
}

}  // namespace
