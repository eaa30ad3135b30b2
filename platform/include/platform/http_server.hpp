#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace platform {

// Binds address ("127.0.0.1:31248") with SO_REUSEADDR and serves HTTP/1.0
// and HTTP/1.1 there, one thread per connection. Returns only when binding
// or listening fails; accept failures are retried for ever.
[[nodiscard]] Error Serve(const std::string& address, const Router& router);

// A listening socket and its accept loop, for callers that need the port
// before serving starts (address "127.0.0.1:0" picks a free one). The router
// must outlive every connection, which in practice means the process.
class Server {
 public:
  explicit Server(const Router& router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves address, opens a socket with SO_REUSEADDR, binds and listens.
  // Returns the port bound.
  [[nodiscard]] Result<std::uint16_t> listen(const std::string& address);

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
