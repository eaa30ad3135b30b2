#pragma once

// Who is at the other end of a loopback connection.

#include <cstdint>

#include "platform/error.hpp"

namespace platform {

// The two ends of an accepted IPv4 connection, addresses and ports in host
// byte order.
struct Endpoints {
  std::uint32_t localAddress = 0;
  std::uint16_t localPort = 0;
  std::uint32_t remoteAddress = 0;
  std::uint16_t remotePort = 0;
};

// The user owning the socket at the remote end of the connection, which
// must be on this machine: on Linux, as the kernel's socket diagnostics
// report it for the socket whose local end is the connection's remote one.
// The uid is as this process's user namespace sees it: a user it does not
// map is the overflow uid, never this process's own.
// Errors: NoPeerSocket when there is no such socket open here (a peer that
// has gone, one whose socket no process holds any longer, or one on another
// machine), which any peer can bring about; another text when the lookup
// itself failed, and on a system without a way to tell, always.
[[nodiscard]] Result<std::uint32_t> PeerUser(const Endpoints& connection);

inline constexpr const char* NoPeerSocket = "no open socket at the other end of the connection";

}  // namespace platform
