// The HTTP layer fed whole byte streams over a loopback connection to a
// server on a free port. Whatever arrives, the connection ends once the
// client has finished sending, the replies form a well-framed sequence of
// HTTP responses with statuses the layer or its handlers give, and nothing
// follows a reply that ends the connection: a request pipelined behind a
// refused one is never answered. No response head holds a control byte
// beyond its CRLFs, and 505 answers only a well-formed version not served.
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/http_server.hpp"
#include "platform/unique_fd.hpp"
#include "service/routes.hpp"
#include "service/settings.hpp"

namespace {

namespace http = boost::beast::http;

constexpr std::size_t fileSize = 5000;
constexpr int hangMillis = 10000;
constexpr std::size_t replyLimit = 64u << 20;
constexpr std::size_t takeLimit = 64;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "http fuzzer: %s\n%.*s\n", what, static_cast<int>(std::min<std::size_t>(detail.size(), 4096)),
               detail.data());
  std::abort();
}

// Handlers that drive each way a reply can be framed, beside the service's
// own routes.
platform::Router makeRouter(const service::Settings& settings, int fileFd) {
  platform::Router router = service::makeRoutes(settings);
  router.handle("/small", [](platform::ReplyWriter& w, const platform::Request& r) {
    w.write(r.method + " " + r.path + "?" + r.rawQuery);
  });
  router.handle("/big", [](platform::ReplyWriter& w, const platform::Request&) {
    const std::string piece(1500, 'b');
    for (int i = 0; i < 3 && w.write(piece); ++i) {
    }
  });
  router.handle("/file", [fileFd](platform::ReplyWriter& w, const platform::Request&) {
    w.header().set("Content-Length", std::to_string(fileSize));
    (void)w.sendFile(fileFd, 0, fileSize);
  });
  router.handle("/file-chunked", [fileFd](platform::ReplyWriter& w, const platform::Request&) {
    w.write("head");
    (void)w.sendFile(fileFd, 0, fileSize);
  });
  router.handle("/no-content", [](platform::ReplyWriter& w, const platform::Request&) {
    w.writeHeader(204);
    w.write("dropped");
  });
  router.handle("/throw", [](platform::ReplyWriter&, const platform::Request&) -> void {
    throw std::runtime_error("handler failed");
  });
  // Takes its body whole; a longer one is refused.
  router.handle(
      "/take",
      [](platform::ReplyWriter& w, const platform::Request& r) {
        if (r.body.size() > takeLimit) fail("a body past its route's limit reached the handler", r.body);
        w.write(r.body);
      },
      {.bodyLimit = takeLimit, .peerUser = true});
  return router;
}

struct Harness {
  service::Settings settings{std::string(16, 'k')};
  platform::UniqueFd file{::memfd_create("reply-file", MFD_CLOEXEC)};
  platform::Router router;
  std::unique_ptr<platform::Server> server;
  std::uint16_t port = 0;

  Harness() {
    const std::string bytes(fileSize, 'f');
    if (!file || ::write(file.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      fail("reply file");
    router = makeRouter(settings, file.get());
    server = std::make_unique<platform::Server>(router);
    const auto bound = server->listen("127.0.0.1:0");
    if (bound.err) fail("listen", bound.err.text);
    port = bound.value;
    // Serves for the life of the process.
    std::thread([s = server.get()] { s->run(); }).detach();
  }
};

// Never destroyed: the accept loop runs until the process ends.
Harness& harness() {
  static Harness* h = new Harness;
  return *h;
}

// A non-blocking connection to the server. libFuzzer's timer interrupts
// system calls, so the connect is awaited with poll rather than blocking.
platform::UniqueFd connectToServer() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(harness().port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The client half-closes first, so its side of every connection waits in
  // TIME_WAIT; a busy run can briefly find no local port free.
  for (int attempt = 0;; ++attempt) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) fail("socket", std::strerror(errno));
    int err = 0;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      pollfd p{fd.get(), POLLOUT, 0};
      while (::poll(&p, 1, hangMillis) < 0 && errno == EINTR) {
      }
      socklen_t size = sizeof err;
      if (!(p.revents & (POLLOUT | POLLERR | POLLHUP)) ||
          ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &size) != 0)
        err = ETIMEDOUT;
    }
    if (err == 0) return fd;
    if (err != EADDRNOTAVAIL || attempt == 200) fail("connect", std::strerror(err));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// Sends everything, then reads until the server closes; sending and reading
// overlap so that neither side's buffers can fill up and stall the other.
std::string exchange(std::string_view request) {
  platform::UniqueFd fd = connectToServer();
  std::string reply;
  std::size_t sent = 0;
  bool writing = true;
  if (request.empty()) {
    (void)::shutdown(fd.get(), SHUT_WR);
    writing = false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hangMillis);
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("the connection never ended", reply);
    pollfd p{fd.get(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0) continue;
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // A server that has stopped reading may reset; what it sent still counts.
      if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;
      if (sent == request.size()) writing = false;
      if (!writing) (void)::shutdown(fd.get(), SHUT_WR);
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
      if (reply.size() > replyLimit) fail("reply without end");
    }
  }
  return reply;
}

// 100 goes before the body of a route that takes one; 403, 405 and 503 are
// the pairing routes' refusals to this harness.
const std::set<unsigned> knownStatuses = {100, 200, 204, 301, 400, 403, 404, 405, 413, 417, 431, 500, 501, 503, 505};

// Every line of a response head ends in CRLF and holds no other control
// byte: header values are written with their control bytes as blanks.
void checkHead(std::string_view reply) {
  const auto end = reply.find("\r\n\r\n");
  if (end == std::string_view::npos) fail("a response head without its end", reply);
  for (const char c : reply.substr(0, end)) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n') || c == '\x7f')
      fail("a control byte in a response head", reply);
  }
  for (std::size_t at = reply.find('\n'); at < end; at = reply.find('\n', at + 1)) {
    if (at == 0 || reply[at - 1] != '\r') fail("a bare LF in a response head", reply);
  }
}

// A 505 answers only a first request line of a well-formed version other
// than HTTP/1.0 and 1.1; any other malformed line is a 400.
void checkVersionRefusal(std::string_view request, std::string_view reply) {
  if (!reply.starts_with("HTTP/1.1 505 ")) return;
  const auto line = request.substr(0, request.find("\r\n"));
  const auto version = line.size() >= 8 ? line.substr(line.size() - 8) : std::string_view{};
  const bool wellFormed = version.starts_with("HTTP/") && version[5] >= '0' && version[5] <= '9' &&
                          version[6] == '.' && version[7] >= '0' && version[7] <= '9';
  if (!wellFormed || version == "HTTP/1.0" || version == "HTTP/1.1" ||
      line.find_first_of("\r\n") != std::string_view::npos)
    fail("505 for a request line that is malformed or of a version served", reply);
}

// Parses reply as the responses of one connection, in order.
void checkReplies(std::string_view reply) {
  while (!reply.empty()) {
    checkHead(reply);
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.header_limit(1u << 20);
    parser.body_limit(std::uint64_t{1} << 40);
    boost::beast::error_code ec;
    while (!reply.empty() && !parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(reply.data(), reply.size()), ec);
      if (ec && ec != http::error::need_more) fail("a malformed response", reply);
      reply.remove_prefix(used);
      if (used == 0) break;
    }
    if (!parser.is_done()) {
      // Only a body that runs to the end of the connection may end here.
      parser.put_eof(ec);
      if (ec || !parser.is_done() || !reply.empty()) fail("a response cut short", reply);
    }
    if (!knownStatuses.count(parser.get().result_int())) fail("an unexpected status", reply);
    if (!parser.keep_alive() && !reply.empty()) fail("bytes after a reply that ended the connection", reply);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const std::string reply = exchange(request);
  if (!reply.empty() && !reply.starts_with("HTTP/1.")) fail("not an HTTP response", reply);
  checkVersionRefusal(request, reply);
  // A reply to HEAD has no body whatever its framing says, which a parser
  // cannot know from the replies alone.
  if (request.find("HEAD") == std::string_view::npos) checkReplies(reply);
  return 0;
}
