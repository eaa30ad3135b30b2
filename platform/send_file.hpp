#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/error.hpp"

namespace platform::wire {

// How a write waits while its non-blocking socket is full: true once the
// socket has room, false when the write must give up.
using WaitForRoom = std::function<bool()>;

enum class Room { ready, stalled, failed };

// Waits until the socket socketFd can take more bytes (ready), or until
// timeout has passed with none of the bytes it holds taken by the peer
// (stalled): a peer that reads, however slowly, restarts the clock.
// failed: the socket cannot be waited on.
[[nodiscard]] Room waitForSendRoom(int socketFd, std::chrono::milliseconds timeout);

// The bytes the socket holds that its peer has not acknowledged, which
// shrink as the peer reads; -1 when the system cannot tell.
[[nodiscard]] std::int64_t unacknowledgedBytes(int socketFd);

// Sends count bytes of the file fileFd from offset to the connected stream
// socket socketFd with the system's sendfile, without copying them through
// user space, until all is sent, the file ends or the socket fails. When
// the non-blocking socket is full it calls waitForRoom, and gives up when
// that returns false. value is the number of bytes sent, also when err
// tells that the socket failed or the wait gave up. The calling thread
// must not be ended by SIGPIPE (blocked, or the socket set not to raise it).
[[nodiscard]] Result<std::uint64_t> sendFileRange(int socketFd, int fileFd, std::uint64_t offset,
                                                  std::uint64_t count, const WaitForRoom& waitForRoom);

}  // namespace platform::wire
