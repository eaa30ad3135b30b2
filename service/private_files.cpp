#include "private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.hpp"

namespace service {

platform::Error makeDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return {"mkdir " + dir + ": it is not a directory"};
    return {};
  }
  if (errno != ENOENT) return platform::SystemError("stat", dir, errno);
  const std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0)
    if (platform::Error err = makeDirectory(dir.substr(0, slash))) return err;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return platform::SystemError("mkdir", dir, errno);
  if (::chmod(dir.c_str(), 0700) != 0) return platform::SystemError("chmod", dir, errno);
  return {};
}

platform::Error writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::SystemError("write", path, errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace service
