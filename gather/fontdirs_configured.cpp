#include "gather/findfont.hpp"

namespace findfont {

// The list the build was configured with, in its order.
std::vector<std::string> getFontDirectories() {
  std::vector<std::string> dirs = {
#include "fontdirs_list.inc"
  };
  for (std::string& dir : dirs) dir = expandUser(dir);
  return dirs;
}

}  // namespace findfont
