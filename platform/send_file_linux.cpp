#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

#include "send_file.hpp"

namespace platform::wire {

namespace {

// One sendfile(2) call moves at most about 2 GiB.
constexpr std::uint64_t SendfileStep = 1u << 30;

}  // namespace

std::int64_t unacknowledgedBytes(int socketFd) {
  int bytes = 0;
  if (::ioctl(socketFd, SIOCOUTQ, &bytes) != 0) return -1;
  return bytes;
}

Result<std::uint64_t> sendFileRange(int socketFd, int fileFd, std::uint64_t offset, std::uint64_t count,
                                    const WaitForRoom& waitForRoom) {
  Result<std::uint64_t> result;
  const auto maxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > maxOffset) return result;
  auto position = static_cast<off_t>(offset);
  while (result.value < count) {
    const auto step = static_cast<std::size_t>(std::min(count - result.value, SendfileStep));
    const ssize_t n = ::sendfile(socketFd, fileFd, &position, step);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitForRoom()) continue;
      result.err.text = "sendfile: the peer takes nothing";
      break;
    }
    if (n < 0) {
      result.err.text = "sendfile: " + std::system_category().message(errno);
      break;
    }
    if (n == 0) break;  // the file ended
    result.value += static_cast<std::uint64_t>(n);
  }
  return result;
}

}  // namespace platform::wire
