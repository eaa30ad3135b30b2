#pragma once

// One accepted connection, served on a thread of its own.

#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/http.hpp"

namespace platform::wire {

struct Refusal;

class Connection {
 public:
  // The router must outlive the connection.
  Connection(std::shared_ptr<boost::asio::io_context> io, boost::asio::ip::tcp::socket socket, const Router& router)
      : io_(std::move(io)), socket_(std::move(socket)), router_(router) {}

  // Answers requests in order until either side ends the connection, then
  // closes it. Meant as the top of the connection's own thread: it blocks
  // SIGPIPE for the calling thread and lets no exception out, an exception
  // ending only this connection.
  void serve() noexcept;

 private:
  enum class Next { request, closeByUs, peerGone };

  void serveAll();
  Next serveOne();
  Next refuse(const Refusal& refusal);
  void lingerClose();

  // Declared before the socket, which must be destroyed first.
  std::shared_ptr<boost::asio::io_context> io_;
  boost::asio::ip::tcp::socket socket_;
  const Router& router_;
  // Kept across reads: it may already hold the start of the next request.
  boost::beast::flat_buffer buffer_;
};

}  // namespace platform::wire
