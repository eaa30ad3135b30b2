#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "gather/findfont.hpp"

namespace {

TEST(ConfiguredFontDirectories, AreTheBuildsListInItsOrder) {
  std::vector<std::string> expected;
  std::istringstream list(FIXTURE_FONT_DIRS);
  for (std::string dir; std::getline(list, dir, '|');) expected.push_back(dir);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(findfont::getFontDirectories(), expected);
}

}  // namespace
