#include "service/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/hex.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace service {

platform::Result<std::string> signingKeyPath() {
  auto exe = platform::ExecutablePath();
  if (exe.err) return {{}, exe.err};
  // .../Contents/MacOS/fontbridge
  std::string dir = std::move(exe.value);
  dir.erase(dir.rfind('/'));
  dir.erase(dir.rfind('/'));
  return {dir + "/Resources/signing.key", {}};
}

platform::Result<std::string> loadSigningKey(const std::string& path) {
  const auto fail = [&](const std::string& fault) -> platform::Result<std::string> {
    return {{}, {"signing key " + path + ": " + fault}};
  };
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");

  // One byte more than the longest valid content tells a long file apart.
  char text[34];
  std::size_t len = 0;
  while (len < sizeof text) {
    const ssize_t n = ::read(fd.get(), text + len, sizeof text - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  if (len == 33 && text[32] == '\n') len = 32;
  if (len != 32) return fail("expected 32 hexadecimal digits and an optional newline");

  std::string key(16, '\0');
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = platform::HexDigitValue(text[2 * i]);
    const int lo = platform::HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("expected 32 hexadecimal digits and an optional newline");
    key[i] = static_cast<char>(hi << 4 | lo);
  }
  return {std::move(key), {}};
}

}  // namespace service
