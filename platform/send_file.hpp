#pragma once

#include <cstdint>

#include "platform/error.hpp"

namespace platform::wire {

// Sends count bytes of the file fileFd from offset to the connected stream
// socket socketFd with the system's sendfile, without copying them through
// user space. Blocks until all is sent, the file ends or the socket fails,
// waiting for room when the socket is non-blocking. value is the number of
// bytes sent, also when err tells that the socket failed. The calling thread
// must not be ended by SIGPIPE (blocked, or the socket set not to raise it).
[[nodiscard]] Result<std::uint64_t> sendFileRange(int socketFd, int fileFd, std::uint64_t offset,
                                                  std::uint64_t count);

}  // namespace platform::wire
