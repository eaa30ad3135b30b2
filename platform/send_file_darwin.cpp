#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

#include "send_file.hpp"

namespace platform::wire {

namespace {

constexpr std::uint64_t SendfileStep = 1u << 30;

}  // namespace

std::int64_t unacknowledgedBytes(int socketFd) {
  int bytes = 0;
  socklen_t size = sizeof bytes;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_NWRITE, &bytes, &size) != 0) return -1;
  return bytes;
}

// BSD sendfile(2): the length is in and out, and a call stopped by EAGAIN or
// EINTR still reports in it what it sent.
Result<std::uint64_t> sendFileRange(int socketFd, int fileFd, std::uint64_t offset, std::uint64_t count,
                                    const WaitForRoom& waitForRoom) {
  Result<std::uint64_t> result;
  const auto maxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > maxOffset) return result;
  count = std::min(count, maxOffset - offset);
  while (result.value < count) {
    // Never 0, which would mean "up to the end of the file".
    auto length = static_cast<off_t>(std::min(count - result.value, SendfileStep));
    const int rc = ::sendfile(fileFd, socketFd, static_cast<off_t>(offset + result.value), &length, nullptr, 0);
    const int error = errno;
    if (length > 0) result.value += static_cast<std::uint64_t>(length);
    if (rc == 0 && length == 0) break;  // the file ended
    if (rc == 0 || error == EINTR) continue;
    // Bytes sent before EAGAIN are progress: the socket is full only if
    // the next call sends none.
    if (error == EAGAIN && length > 0) continue;
    if (error == EAGAIN) {
      if (waitForRoom()) continue;
      result.err.text = "sendfile: the peer takes nothing";
      break;
    }
    result.err.text = "sendfile: " + std::system_category().message(error);
    break;
  }
  return result;
}

}  // namespace platform::wire
