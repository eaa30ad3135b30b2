#include "gather/findfont.hpp"

namespace findfont {

std::vector<std::string> getFontDirectories() {
  return {expandUser("~/Library/Fonts/"), expandUser("/Library/Fonts/"),
          expandUser("/System/Library/Fonts/")};
}

}  // namespace findfont
