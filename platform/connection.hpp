#pragma once

// One accepted connection, served on a thread of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "connection_registry.hpp"
#include "head_budget.hpp"
#include "platform/http.hpp"
#include "platform/http_server.hpp"
#include "request_reader.hpp"
#include "socket_reply.hpp"

namespace platform::wire {

class Connection {
 public:
  // The router must outlive the connection; entry registers socket, and
  // what its read buffer holds of request heads comes out of budget.
  Connection(std::shared_ptr<boost::asio::io_context> io, boost::asio::ip::tcp::socket socket, const Router& router,
             ConnectionRegistry::Entry entry, HeadBudget& budget, const ConnectionLimits& limits)
      : io_(std::move(io)),
        socket_(std::move(socket)),
        router_(router),
        headTimeout_(limits.headTimeout),
        idleTimeout_(limits.idleTimeout),
        writeTimeout_(limits.writeTimeout),
        headHold_(budget.hold()),
        entry_(std::move(entry)) {}

  // Answers requests in order until either side ends the connection, then
  // closes it. Meant as the top of the connection's own thread: it blocks
  // SIGPIPE for the calling thread and lets no exception out, an exception
  // ending only this connection.
  void serve() noexcept;

 private:
  // closeByUs: after a reply, lingering; peerGone and idle: at once.
  enum class Next { request, closeByUs, peerGone, idle };

  void serveAll();
  Next serveOne();
  Next refuse(const Refusal& refusal);
  // Reads the body of a request whose route takes one into reader, after a
  // "100 Continue" when the client waits for it. Nothing when it is whole;
  // otherwise how the connection goes on: after a refusal when the body is
  // over limit (413, the rest never read), malformed (400) or not whole by
  // deadline (408), or at once when the peer has gone.
  std::optional<Next> takeBody(RequestReader& reader, std::size_t limit, Deadline deadline);
  // False when the peer is gone or takes nothing.
  bool sendContinue();
  // The user owning the peer's socket, when the system tells.
  std::optional<std::uint32_t> peerUser() const;
  void lingerClose();
  // While the socket is full: the connection is stalled, and may be closed
  // to make room, until the peer takes bytes or writeTimeout passes
  // without it taking any (false, as when closed).
  bool waitForRoom();
  // Lets go of the room a long head took, unless the bytes that follow it
  // still need it.
  void trimBuffer();

  // Declared before the socket, which must be destroyed first.
  std::shared_ptr<boost::asio::io_context> io_;
  boost::asio::ip::tcp::socket socket_;
  const Router& router_;
  const std::chrono::milliseconds headTimeout_;
  const std::chrono::milliseconds idleTimeout_;
  const std::chrono::milliseconds writeTimeout_;
  const WaitForRoom waitForRoom_{[this] { return waitForRoom(); }};
  // Kept across reads: it may already hold the start of the next request.
  boost::beast::flat_buffer buffer_{ReadBufferLimit};
  // What buffer_ holds of the head budget: its capacity beyond OwnReadRoom.
  HeadBudget::Hold headHold_;
  // The port the connection was accepted on, told once; 0 when the socket
  // cannot tell.
  std::uint16_t localPort_ = 0;
  // Declared after the socket, so that it goes first.
  ConnectionRegistry::Entry entry_;
};

}  // namespace platform::wire
