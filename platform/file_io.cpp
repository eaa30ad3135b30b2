#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

namespace platform {
namespace {

constexpr int readFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// opened: what opening path gave, a descriptor or -1 with errno set.
Result<RegularFile> examine(int opened, const std::string& path) {
  if (opened < 0) return {{}, SystemError("open", path, errno)};
  UniqueFd fd{opened};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return {{}, SystemError("stat", path, errno)};
  if (!S_ISREG(info.st_mode)) return {{}, {"open " + path + ": not a regular file"}};
  return {{std::move(fd), static_cast<std::uint64_t>(info.st_size), static_cast<std::uint64_t>(info.st_ino),
           info.st_mtim, info.st_ctim},
          {}};
}

}  // namespace

bool IsResourceError(int code) noexcept { return code == EMFILE || code == ENFILE || code == ENOMEM; }

Error SystemError(std::string_view operation, std::string_view path, int code) {
  std::string text(operation);
  text.append(" ").append(path).append(": ").append(std::generic_category().message(code));
  return Error{std::move(text), IsResourceError(code)};
}

Result<RegularFile> OpenRegularFile(const std::string& path) {
  return examine(::open(path.c_str(), readFlags), path);
}

Result<RegularFile> OpenRegularFileAt(int directory, std::string_view name, const std::string& path) {
  // An entry's name fits NAME_MAX; the kernel refuses a longer one as it
  // refuses the whole path.
  if (directory < 0 || path.size() >= PATH_MAX || name.size() > NAME_MAX) return OpenRegularFile(path);
  std::array<char, NAME_MAX + 1> entry;
  *std::copy(name.begin(), name.end(), entry.begin()) = '\0';
  return examine(::openat(directory, entry.data(), readFlags), path);
}

Result<EntryFile> OpenEntryAt(int directory, std::string_view name, const std::string& path) {
  if (directory < 0) return {{}, SystemError("open", path, EBADF)};
  if (path.size() >= PATH_MAX || name.size() > NAME_MAX) return {{}, SystemError("open", path, ENAMETOOLONG)};
  std::array<char, NAME_MAX + 1> entry;
  *std::copy(name.begin(), name.end(), entry.begin()) = '\0';
  // ELOOP from a single name opened with O_NOFOLLOW says it is a link.
  const int own = ::openat(directory, entry.data(), readFlags | O_NOFOLLOW);
  const bool link = own < 0 && errno == ELOOP;
  auto file = examine(link ? ::openat(directory, entry.data(), readFlags) : own, path);
  return {{std::move(file.value), link}, std::move(file.err)};
}

UniqueFd OpenDirectoryForEntries(const std::string& path) noexcept {
  return UniqueFd{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
}

Result<std::size_t> ReadAt(int fd, std::uint64_t offset, std::span<char> buffer, std::string_view path) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, SystemError("read", path, errno)};
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return {done, {}};
}

}  // namespace platform
