#include "gather/findfont.hpp"

namespace findfont {

std::vector<std::string> getFontDirectories() {
  return {expandUser("~/.local/share/fonts/"), expandUser("~/.fonts/"),
          expandUser("/usr/local/share/fonts/"), expandUser("/usr/share/fonts/")};
}

}  // namespace findfont
