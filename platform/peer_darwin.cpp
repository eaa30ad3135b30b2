// This system's socket information names no owner of a loopback peer's
// socket that could be trusted here, so the answer is always that it cannot
// be told, and whatever depends on it is refused.

#include "platform/peer.hpp"

namespace platform {

Result<std::uint32_t> PeerUser(const Endpoints&) {
  return {0, Error{"the user at the other end of a connection cannot be told on this system"}};
}

}  // namespace platform
