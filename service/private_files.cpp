/*
 * Makes directories and files for the owner alone, returning an empty Error on success and
 * stopping at the first call that fails. createSigningKey uses all three functions in order: the
 * directory, a new file in it, then, after linking that file, syncDirectory. The last is needed
 * because fsync on a file does not cover its directory entry.
 */
#include "private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/file_io.hpp"
#include "platform/unique_fd.hpp"

namespace service {

platform::Error makeDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return {"mkdir " + dir + ": it is not a directory"};
    return {};
  }
  if (errno != ENOENT) return platform::SystemError("stat", dir, errno);
  const std::size_t slash = dir.find_last_of('/');
  // A bare name or a child of / ends the recursion: with /a/b wholly missing, /a is made first,
  // then /a/b.
  if (slash != std::string::npos && slash > 0)
    if (platform::Error err = makeDirectory(dir.substr(0, slash))) return err;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return platform::SystemError("mkdir", dir, errno);
  // The umask may have cleared bits of mkdir's mode. A directory found by the first stat keeps its
  // own.
  if (::chmod(dir.c_str(), 0700) != 0) return platform::SystemError("chmod", dir, errno);
  return {};
}

platform::Error writeNewPrivateFile(const std::string& path, std::string_view text, const timespec* modified) {
  const auto fail = [&](const char* operation) { return platform::SystemError(operation, path, errno); };
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail("open");
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod");
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // A write may take only part of the text; the rest goes round again.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (modified) {
    const std::array<timespec, 2> times = {timespec{0, UTIME_OMIT}, *modified};
    if (::futimens(fd.get(), times.data()) != 0) return fail("futimens");
  }
  if (::fsync(fd.get()) != 0) return fail("fsync");
  // Released first, so that fd's destructor cannot close the descriptor twice.
  if (::close(fd.release()) != 0) return fail("close");
  return {};
}

platform::Error syncDirectory(const std::string& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return platform::SystemError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return platform::SystemError("fsync", dir, errno);
  return {};
}

}  // namespace service
