#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace platform {

// What a connection may hold. A request head must arrive whole within
// HeadTimeout of its first byte; a connection waiting for the first byte of
// a request (new, or kept alive after a reply) is closed after IdleTimeout;
// a reply whose peer takes none of its bytes for WriteTimeout is given up
// and its connection closed. At most MaxConnections are open at once, and
// never so many that fewer than DescriptorReserve descriptors are left for
// the requests themselves (half the limit when the limit is too small for
// that); with the cap reached, a new connection closes the one idle the
// longest, or while none is idle the one stalled the longest in a write,
// and waits while there is neither. What the connections' read buffers hold
// of request heads beyond 64 KiB each is HeadBytesBudget at most together;
// past it, a head's further bytes wait for room within its HeadTimeout.
inline constexpr std::chrono::seconds HeadTimeout{20};
inline constexpr std::chrono::seconds IdleTimeout{60};
inline constexpr std::chrono::seconds WriteTimeout{20};
inline constexpr std::size_t MaxConnections = 1024;
inline constexpr std::size_t DescriptorReserve = 128;
inline constexpr std::size_t HeadBytesBudget = 64u << 20;

struct ConnectionLimits {
  std::chrono::milliseconds headTimeout = HeadTimeout;
  std::chrono::milliseconds idleTimeout = IdleTimeout;
  std::chrono::milliseconds writeTimeout = WriteTimeout;
  std::size_t maxConnections = MaxConnections;
  std::size_t descriptorReserve = DescriptorReserve;
  std::size_t headBytesBudget = HeadBytesBudget;
};

// Binds address ("127.0.0.1:31248") with SO_REUSEADDR and serves HTTP/1.0
// and HTTP/1.1 there, one thread per connection. Returns only when binding
// or listening fails; accept failures are retried for ever.
[[nodiscard]] Error Serve(const std::string& address, const Router& router, const ConnectionLimits& limits = {});

// A listening socket and its accept loop, for callers that need the port
// before serving starts (address "127.0.0.1:0" picks a free one). The router
// must outlive every connection, which in practice means the process.
class Server {
 public:
  explicit Server(const Router& router, const ConnectionLimits& limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves address, opens a socket with SO_REUSEADDR, binds and listens.
  // Returns the port bound.
  [[nodiscard]] Result<std::uint16_t> listen(const std::string& address);

  // How many connections may be open at once: the limits' cap, lowered to
  // keep the descriptor reserve under the process's descriptor limit as it
  // is when the server is made.
  [[nodiscard]] std::size_t connectionCap() const noexcept;

  // What the connections hold at this moment, for tests and diagnostics.
  struct Counts {
    std::size_t open = 0;
    std::size_t idle = 0;
    std::size_t stalled = 0;        // in a write whose peer takes nothing
    bool waitingForRoom = false;    // accepting waits for a connection to end
    std::size_t headBytesHeld = 0;  // of the head budget
    std::size_t headsWaiting = 0;   // for room in the head budget
  };
  [[nodiscard]] Counts counts() const;

  // Accepts connections, each served on its own detached thread. An accept
  // failure is noted on standard error and retried after a pause of 5 ms,
  // doubling up to 1 s.
  [[noreturn]] void run();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The "Date" header form (RFC 7231 IMF-fixdate, always GMT) of a Unix time.
[[nodiscard]] std::string HttpDate(std::int64_t unixSeconds);

}  // namespace platform
