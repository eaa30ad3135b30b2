#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "send_file.hpp"

namespace platform::wire {

Room waitForSendRoom(int socketFd, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Room appears only once the peer has taken a good part of what the
  // socket holds, which a slow reader may take longer than timeout to do:
  // whether it took anything is looked at a few times within the limit.
  const auto slice = std::max<std::chrono::milliseconds>(timeout / 4, std::chrono::milliseconds{1});
  auto held = unacknowledgedBytes(socketFd);
  auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Room::stalled;
    pollfd writable{socketFd, POLLOUT, 0};
    const int ready = ::poll(&writable, 1, static_cast<int>(std::min(left, slice).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (writable.revents & POLLNVAL)) return Room::failed;
    // An error or hang-up is ready too: the write that follows reports it.
    if (ready > 0) return Room::ready;
    if (const auto now = unacknowledgedBytes(socketFd); now >= 0 && now < held) {
      held = now;
      deadline = Clock::now() + timeout;
    }
  }
}

}  // namespace platform::wire
