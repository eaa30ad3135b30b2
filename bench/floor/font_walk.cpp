#include "font_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "platform/error.hpp"

namespace bench::floor {

namespace {

using Dir = std::unique_ptr<DIR, platform::Free<&closedir>>;

char lowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// An entry whose type readdir could not tell is examined without following
// a link, so that a link to a directory stays a non-directory.
bool isDirectory(DIR* dir, const dirent& entry) noexcept {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info {};
  if (fstatat(dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(info.st_mode);
}

}  // namespace

bool isFontFile(std::string_view name) noexcept {
  if (name.size() < 4) return false;
  char ext[4];
  for (std::size_t i = 0; i < 4; ++i) ext[i] = lowerAscii(name[name.size() - 4 + i]);
  const std::string_view tail{ext, 4};
  return tail == ".ttf" || tail == ".ttc" || tail == ".otf";
}

void ListDirectory(const std::string& path, std::vector<std::string>& directories,
                   std::vector<std::string>& files) {
  const Dir dir{opendir(path.c_str())};
  if (!dir) return;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (isDirectory(dir.get(), *entry)) {
      directories.emplace_back(path).append(name).push_back('/');
    } else if (isFontFile(name)) {
      files.emplace_back(path).append(name);
    }
  }
}

}  // namespace bench::floor
