#include "gather/findfont.hpp"

namespace findfont {

std::vector<std::string> getFontDirectories() { return {}; }

}  // namespace findfont
