#include <boost/asio/ip/tcp.hpp>

#include "otherlib/otherlib.hpp"

namespace otherlib {

namespace asio = boost::asio;
using asio::ip::tcp;

platform::Result<std::string> CheckFreeIpPort(const std::string& ip, int port) {
  const std::string addr = ip + ":" + std::to_string(port);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(ip, ec);
  if (ec) return {{}, {"resolve " + addr + ": " + ec.message()}};
  if (port < 0 || port > 65535) return {{}, {"resolve " + addr + ": invalid port"}};

  asio::io_context io;
  tcp::acceptor listener(io);  // closed by its destructor on every path
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  if (listener.open(endpoint.protocol(), ec); ec) return {{}, {"listen " + addr + ": " + ec.message()}};
  if (listener.set_option(tcp::acceptor::reuse_address(true), ec); ec)
    return {{}, {"listen " + addr + ": " + ec.message()}};
  if (listener.bind(endpoint, ec); ec) return {{}, {"listen " + addr + ": " + ec.message()}};
  if (listener.listen(asio::socket_base::max_listen_connections, ec); ec)
    return {{}, {"listen " + addr + ": " + ec.message()}};

  const auto local = listener.local_endpoint(ec);
  if (ec) return {{}, {"listen " + addr + ": " + ec.message()}};
  return {local.address().to_string() + ":" + std::to_string(local.port()), {}};
}

}  // namespace otherlib
