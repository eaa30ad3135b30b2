#include "platform/http_server.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "connection.hpp"
#include "connection_registry.hpp"
#include "head_budget.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/process.hpp"

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Beside its connections, the process needs descriptors for what requests
// open (directories and font files); on a limit too small to keep the
// whole reserve, half of it goes to connections.
std::size_t capFor(const ConnectionLimits& limits, std::uint64_t descriptors) {
  const std::uint64_t reserve = limits.descriptorReserve;
  const std::uint64_t room = descriptors > 2 * reserve ? descriptors - reserve : descriptors / 2;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(limits.maxConnections, room)));
}

}  // namespace

struct Server::State {
  State(const Router& r, const ConnectionLimits& l) : router(r), limits(l) {}
  const Router& router;
  const ConnectionLimits limits;
  // Shared with every connection, whose socket needs it for its lifetime.
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  // Shared with every connection, which stays registered until it ends.
  std::shared_ptr<wire::ConnectionRegistry> registry =
      std::make_shared<wire::ConnectionRegistry>(capFor(limits, DescriptorLimit()));
  // Shared with every connection, which holds some of it while it reads a
  // long head.
  std::shared_ptr<wire::HeadBudget> headBudget = std::make_shared<wire::HeadBudget>(limits.headBytesBudget);
  tcp::acceptor acceptor{*io};
};

Server::Server(const Router& router, const ConnectionLimits& limits)
    : state_(std::make_unique<State>(router, limits)) {}

std::size_t Server::connectionCap() const noexcept { return state_->registry->cap(); }

Server::Counts Server::counts() const {
  const auto connections = state_->registry->counts();
  const auto heads = state_->headBudget->counts();
  return {connections.open, connections.idle, connections.stalled, connections.waitingForRoom, heads.held,
          heads.waiting};
}

Server::~Server() = default;

Result<std::uint16_t> Server::listen(const std::string& address) {
  Result<std::uint16_t> result;
  const auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    result.err.text = "listen tcp " + address + ": " + std::string(step) + ec.message();
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    return result;
  };

  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    result.err.text = "listen tcp " + address + ": missing port in address";
    return result;
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = address.substr(colon + 1);

  boost::system::error_code ec;
  tcp::resolver resolver(*state_->io);
  // No host means every local address, as for any listener.
  if (host.empty()) host = "0.0.0.0";
  const auto endpoints = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return fail("", ec);
  if (endpoints.empty()) return fail("", asio::error::host_not_found);
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();

  auto& acceptor = state_->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("socket: ", ec);
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail("setsockopt: ", ec);
  if (acceptor.bind(endpoint, ec); ec) return fail("bind: ", ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen: ", ec);
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return fail("", ec);
  result.value = local.port();
  return result;
}

void Server::run() {
  using namespace std::chrono_literals;
  std::chrono::milliseconds pause{0};
  const auto retryLater = [&](const std::string& why) {
    pause = pause == 0ms ? 5ms : std::min<std::chrono::milliseconds>(pause * 2, 1s);
    std::fprintf(stderr, "http: Accept error: %s; retrying in %lldms\n", why.c_str(),
                 static_cast<long long>(pause.count()));
    std::this_thread::sleep_for(pause);
  };

  // Accepting never blocks: a connection that poll saw may be gone by then.
  {
    boost::system::error_code ec;
    state_->acceptor.non_blocking(true, ec);
  }
  for (;;) {
    // Room is made only for a connection that is waiting, so that the
    // cap's idle connections are closed when one comes, and not before.
    pollfd pending{state_->acceptor.native_handle(), POLLIN, 0};
    if (::poll(&pending, 1, -1) < 0) {
      if (errno != EINTR) retryLater(std::string("poll: ") + std::strerror(errno));
      continue;
    }
    state_->registry->makeRoom();

    tcp::socket socket(*state_->io);
    boost::system::error_code ec;
    state_->acceptor.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      retryLater(ec.message());
      continue;
    }
    // Replies are written whole or in large pieces; nothing gains from
    // waiting to coalesce them.
    socket.set_option(tcp::no_delay(true), ec);
    try {
      auto entry = state_->registry->add(socket.native_handle());
      auto connection = std::make_unique<wire::Connection>(state_->io, std::move(socket), state_->router,
                                                           std::move(entry), *state_->headBudget, state_->limits);
      std::thread([connection = std::move(connection)]() mutable noexcept {
        connection->serve();
        connection.reset();
        // What the connection's thread freed last stays at the top of its
        // heap unless the thread itself gives it back.
        ReleaseThreadFreeMemory();
      }).detach();
      pause = 0ms;
    } catch (const std::exception& e) {
      retryLater(e.what());
    }
  }
}

Error Serve(const std::string& address, const Router& router, const ConnectionLimits& limits) {
  Server server(router, limits);
  auto port = server.listen(address);
  if (port.err) return port.err;
  server.run();
}

}  // namespace platform
