#include "support/test_fontdirs.hpp"

#include <utility>

#include "gather/findfont.hpp"

namespace findfonttest {
namespace {

std::vector<std::string>& fontDirectories() {
  static std::vector<std::string> dirs;
  return dirs;
}

}  // namespace

void setFontDirectories(std::vector<std::string> dirs) { fontDirectories() = std::move(dirs); }

}  // namespace findfonttest

namespace findfont {

std::vector<std::string> getFontDirectories() { return findfonttest::fontDirectories(); }

}  // namespace findfont
