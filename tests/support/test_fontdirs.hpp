#pragma once

#include <string>
#include <vector>

namespace findfonttest {

// The list getFontDirectories returns in this test executable; each test
// sets it to the directories of its own temporary tree.
void setFontDirectories(std::vector<std::string> dirs);

}  // namespace findfonttest
