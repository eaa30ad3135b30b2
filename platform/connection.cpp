#include "connection.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/path_clean.hpp"
#include "platform/query.hpp"
#include "send_file.hpp"

namespace platform::wire {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// Before closing, what the peer still sends is read and dropped for a while,
// so that the close does not reset the connection while our reply is still
// unread on the peer's side.
constexpr std::size_t LingerDrainLimit = 4u << 20;
constexpr std::chrono::milliseconds LingerTime{500};

struct Target {
  std::string_view path;
  std::string_view query;
};

// Origin form ("/path?query") or absolute form ("http://host/path?query",
// of which the path part counts).
std::optional<Target> splitTarget(std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    const auto scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    if (!std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(scheme), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                 c == '.';
        }))
      return std::nullopt;
    const auto rest = target.substr(scheme + 3);
    const auto pathStart = rest.find_first_of("/?");
    target = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  }
  Target parts;
  const auto question = target.find('?');
  parts.path = target.substr(0, question);
  if (question != std::string_view::npos) parts.query = target.substr(question + 1);
  return parts;
}

// Percent-encodes a decoded path for a Location header, leaving the
// characters that need no escape in a path.
std::string escapePath(std::string_view path) {
  constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xF]);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Goes first, so that the reply's own fields keep their order after it.
void setOwnHeaders(SocketReply& reply, const Headers& own) {
  for (const auto& [name, value] : own.fields()) reply.header().set(name, value);
}

void redirect(SocketReply& reply, const Headers& own, const Request& request, const std::string& cleanPath) {
  setOwnHeaders(reply, own);
  std::string location = escapePath(cleanPath);
  if (!request.rawQuery.empty()) {
    location += '?';
    location += request.rawQuery;
  }
  reply.header().set("Location", location);
  const bool get = request.method == "GET";
  if (get || request.method == "HEAD") reply.header().set("Content-Type", "text/html; charset=utf-8");
  reply.writeHeader(301);
  if (get) reply.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

void notFound(SocketReply& reply, const Headers& own) {
  setOwnHeaders(reply, own);
  reply.header().set("Content-Type", "text/plain; charset=utf-8");
  reply.header().set("X-Content-Type-Options", "nosniff");
  reply.writeHeader(404);
  reply.write("404 page not found\n");
}

// The path is written escaped, so that the note stays one line whatever
// the request held.
void noteHandlerFailure(std::string_view path, const char* what) {
  std::fprintf(stderr, "http: handler for %s failed: %s\n", escapePath(path).c_str(), what);
}

bool runHandler(const Handler& handler, ReplyWriter& reply, const Request& request) {
  try {
    handler(reply, request);
    return true;
  } catch (const std::exception& e) {
    noteHandlerFailure(request.path, e.what());
  } catch (...) {
    noteHandlerFailure(request.path, "unknown exception");
  }
  return false;
}

// The peer may go away during sendfile(2), which must not end the process;
// the mask is the thread's own.
void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

void Connection::serve() noexcept {
  blockSigpipe();
  try {
    // Every wait, for bytes or for room to write them, has a deadline of
    // its own.
    boost::system::error_code ec;
    if (socket_.non_blocking(true, ec); ec) return;
    serveAll();
  } catch (...) {
    // Ends only this connection.
  }
}

void Connection::serveAll() {
  for (;;) {
    switch (serveOne()) {
      case Next::request:
        continue;
      case Next::closeByUs:
        return lingerClose();
      case Next::peerGone:
      case Next::idle:
        return;
    }
  }
}

bool Connection::waitForRoom() {
  if (!entry_.startStall()) return false;
  const auto room = waitForSendRoom(socket_.native_handle(), writeTimeout_);
  return entry_.endStall() && room == Room::ready;
}

void Connection::trimBuffer() {
  if (buffer_.capacity() > OwnReadRoom && buffer_.size() <= OwnReadRoom) buffer_.shrink_to_fit();
  if (buffer_.capacity() <= OwnReadRoom) headHold_.shrinkTo(0);
}

Connection::Next Connection::refuse(const Refusal& refusal) {
  SocketReply reply(socket_, waitForRoom_, refusal.version, refusal.head, true);
  setOwnHeaders(reply, router_.ownReplyHeaders());
  reply.header().set("Content-Type", "text/plain; charset=utf-8");
  reply.writeHeader(refusal.status);
  std::string body = std::to_string(refusal.status) + " " + reasonPhrase(refusal.status);
  if (!refusal.detail.empty()) {
    body += ": ";
    body += refusal.detail;
  }
  reply.write(body);
  (void)reply.finish();
  return reply.lost() ? Next::peerGone : Next::closeByUs;
}

Connection::Next Connection::serveOne() {
  using Clock = std::chrono::steady_clock;
  // Bytes left over from the last request are the start of the next one.
  if (buffer_.size() == 0) {
    // An idle connection keeps no buffer that a long head made large.
    trimBuffer();
    entry_.becomeIdle();
    if (waitReadable(socket_.native_handle(), Clock::now() + idleTimeout_) != Wait::ready) return Next::idle;
  }
  if (!entry_.startRequest()) return Next::peerGone;

  RequestReader reader;
  const auto read = readRequestHead(socket_, buffer_, headHold_, reader, Clock::now() + headTimeout_);
  if (read.peerGone) return Next::peerGone;
  if (read.refusal) return refuse(*read.refusal);
  trimBuffer();

  const RequestHead& head = reader.head();
  const bool isHead = head.verb == http::verb::head;
  const auto badRequest = [&](std::string_view detail) { return Refusal{400, detail, head.version, isHead}; };

  bool keepAlive = reader.keep_alive();
  // No handler reads a body, so no "100 Continue" is sent; the body may or
  // may not follow, and the connection cannot be reused either way.
  if (head.expects > 0 && !reader.is_done()) keepAlive = false;
  // RFC 9112 section 6.1: a Transfer-Encoding in HTTP/1.0 is faulty framing,
  // after which the connection closes.
  if (head.version < 11 && head.encodings > 0) keepAlive = false;
  if (keepAlive && !reader.is_done()) {
    switch (discardBody(socket_, buffer_, headHold_, reader, Clock::now() + headTimeout_)) {
      case Discard::done:
        break;
      case Discard::overLimit:
      case Discard::timedOut:
        keepAlive = false;
        break;
      case Discard::malformed:
        return refuse(badRequest("malformed body"));
      case Discard::peerGone:
        return Next::peerGone;
    }
  }

  const std::string_view target = head.target;
  Request request{head.method, {}, {}, head.ifNoneMatch};
  SocketReply reply(socket_, waitForRoom_, head.version, isHead, !keepAlive);

  if (target == "*") {
    if (head.verb == http::verb::options) {
      reply.header().set("Content-Length", "0");
      reply.writeHeader(200);
    } else {
      setOwnHeaders(reply, router_.ownReplyHeaders());
      reply.header().set("Connection", "close");
      reply.writeHeader(400);
    }
    if (reply.finish()) return Next::request;
    return reply.lost() ? Next::peerGone : Next::closeByUs;
  }

  const auto parts = splitTarget(target);
  if (!parts) return refuse(badRequest("malformed request target"));
  auto path = PercentDecode(parts->path, false);
  if (path.err) return refuse(badRequest(path.err.text));
  request.path = std::move(path.value);
  request.rawQuery = std::string(parts->query);

  if (QueryHasSemicolon(request.rawQuery))
    std::fprintf(stderr,
                 "http: URL query contains semicolon, which is no longer a supported separator; parts of the query "
                 "may be stripped when parsed\n");

  const std::string clean = CleanPath(request.path);
  if (clean != request.path) {
    redirect(reply, router_.ownReplyHeaders(), request, clean);
  } else if (const Route* route = router_.find(request.path)) {
    // What a failed handler sent cannot be completed: the connection ends.
    if (!runHandler(route->handler, reply, request)) return Next::peerGone;
  } else {
    notFound(reply, router_.ownReplyHeaders());
  }
  if (reply.finish()) return Next::request;
  return reply.lost() ? Next::peerGone : Next::closeByUs;
}

void Connection::lingerClose() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  const int fd = socket_.native_handle();
  const auto deadline = std::chrono::steady_clock::now() + LingerTime;
  std::array<char, 16384> scratch;
  std::size_t dropped = 0;
  while (dropped < LingerDrainLimit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
}

}  // namespace platform::wire
