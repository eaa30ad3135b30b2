#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace findfonttest {

// A directory of its own under the test's temporary directory, removed with
// everything in it when the tree goes out of scope.
class TempTree {
 public:
  TempTree() {
    std::string pattern = ::testing::TempDir() + "fontbridge-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] std::string path(std::string_view relative) const {
    return root_ + "/" + std::string(relative);
  }

  void dir(std::string_view relative) const {
    std::filesystem::create_directories(path(relative));
  }
  void file(std::string_view relative, std::string_view content = "font") const {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    std::ofstream(path(relative), std::ios::binary) << content;
  }
  // target is written into the link as given (relative to the link's folder).
  void link(std::string_view relative, std::string_view target) const {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    std::filesystem::create_symlink(std::string(target), path(relative));
  }

 private:
  std::string root_;
};

// The modification time of the file at path.
inline timespec modifiedAt(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mtim;
}

// Sets the modification time of the file at path, its access time left.
inline void setModified(const std::string& path, timespec when) {
  const timespec times[2] = {{0, UTIME_OMIT}, when};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace findfonttest
