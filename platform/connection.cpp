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

#include "http_text.hpp"
#include "platform/html.hpp"
#include "platform/path_clean.hpp"
#include "platform/peer.hpp"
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

// What a request's target leads to, told from the head alone.
struct Dispatch {
  enum class Kind { asterisk, badTarget, redirect, route, notFound };
  Kind kind = Kind::notFound;
  std::string detail;  // badTarget: why
  std::string path;    // decoded
  std::string query;   // as sent
  std::string clean;   // redirect: the clean form of path
  const Route* route = nullptr;
};

Dispatch dispatchOf(std::string_view target, const Router& router) {
  Dispatch to;
  if (target == "*") {
    to.kind = Dispatch::Kind::asterisk;
    return to;
  }
  const auto parts = splitTarget(target);
  if (!parts) {
    to.kind = Dispatch::Kind::badTarget;
    to.detail = "malformed request target";
    return to;
  }
  auto path = PercentDecode(parts->path, false);
  if (path.err) {
    to.kind = Dispatch::Kind::badTarget;
    to.detail = std::move(path.err.text);
    return to;
  }
  to.path = std::move(path.value);
  to.query = std::string(parts->query);
  to.clean = CleanPath(to.path);
  if (to.clean != to.path) {
    to.kind = Dispatch::Kind::redirect;
  } else if ((to.route = router.find(to.path))) {
    to.kind = Dispatch::Kind::route;
  }
  return to;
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
  if (get) reply.write("<a href=\"" + EscapeHtml(location) + "\">Moved Permanently</a>.\n\n");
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
    if (const auto local = socket_.local_endpoint(ec); !ec) localPort_ = local.port();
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

  // Where the request goes is known from its head, and decides whether its
  // body is read or dropped; the answer waits until the body has been
  // dealt with, so that a route that takes no body refuses in the order it
  // always has.
  const Dispatch dispatch = dispatchOf(head.target, router_);
  const Route* route = dispatch.kind == Dispatch::Kind::route ? dispatch.route : nullptr;
  const bool takesBody = route && route->needs.bodyLimit > 0;

  bool keepAlive = reader.keep_alive();
  if (takesBody) {
    if (const auto ended = takeBody(reader, route->needs.bodyLimit, Clock::now() + headTimeout_)) return *ended;
    keepAlive = reader.keep_alive();
  } else {
    // No such handler reads a body, so no "100 Continue" is sent; the body
    // may or may not follow, and the connection cannot be reused either way.
    if (head.expects > 0 && !reader.is_done()) keepAlive = false;
    // RFC 9112 section 6.1: a Transfer-Encoding in HTTP/1.0 is faulty
    // framing, after which the connection closes.
    if (head.version < 11 && head.encodings > 0) keepAlive = false;
    if (keepAlive && !reader.is_done()) {
      switch (readBody(socket_, buffer_, headHold_, reader, Clock::now() + headTimeout_)) {
        case BodyRead::done:
          break;
        case BodyRead::overLimit:
        case BodyRead::timedOut:
          keepAlive = false;
          break;
        case BodyRead::malformed:
          return refuse(badRequest("malformed body"));
        case BodyRead::peerGone:
          return Next::peerGone;
      }
    }
  }

  SocketReply reply(socket_, waitForRoom_, head.version, isHead, !keepAlive);

  if (dispatch.kind == Dispatch::Kind::asterisk) {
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
  if (dispatch.kind == Dispatch::Kind::badTarget) return refuse(badRequest(dispatch.detail));

  Request request{head.method, dispatch.path, dispatch.query, head.ifNoneMatch};
  request.host = std::string(trimBlanks(head.host));
  request.origin = head.origin;
  request.secFetchSite = head.secFetchSite;
  request.localPort = localPort_;
  if (QueryHasSemicolon(request.rawQuery))
    std::fprintf(stderr,
                 "http: URL query contains semicolon, which is no longer a supported separator; parts of the query "
                 "may be stripped when parsed\n");

  if (dispatch.kind == Dispatch::Kind::redirect) {
    redirect(reply, router_.ownReplyHeaders(), request, dispatch.clean);
  } else if (route) {
    if (takesBody) request.body = reader.takeBody();
    if (route->needs.peerUser) request.peerUser = peerUser();
    // What a failed handler sent cannot be completed: the connection ends.
    if (!runHandler(route->handler, reply, request)) return Next::peerGone;
  } else {
    notFound(reply, router_.ownReplyHeaders());
  }
  if (reply.finish()) return Next::request;
  return reply.lost() ? Next::peerGone : Next::closeByUs;
}

std::optional<Connection::Next> Connection::takeBody(RequestReader& reader, std::size_t limit, Deadline deadline) {
  const RequestHead& head = reader.head();
  const bool isHead = head.verb == http::verb::head;
  const auto refusal = [&](int status, std::string_view detail) {
    return refuse(Refusal{status, detail, head.version, isHead});
  };
  if (!reader.keepBody(limit)) return refusal(413, "request body too large");
  if (reader.is_done()) return std::nullopt;
  // Its end could not be told from a close, so it cannot be taken whole.
  if (head.version < 11 && head.encodings > 0) return refusal(400, "transfer coding in HTTP/1.0");
  // RFC 9110 section 10.1.1: an HTTP/1.0 client's expectation is ignored.
  if (head.expects > 0 && head.version >= 11 && !sendContinue()) return Next::peerGone;
  switch (readBody(socket_, buffer_, headHold_, reader, deadline)) {
    case BodyRead::done:
      return std::nullopt;
    case BodyRead::overLimit:
      return refusal(413, "request body too large");
    case BodyRead::timedOut:
      return refusal(408, "request body not whole in time");
    case BodyRead::malformed:
      return refusal(400, "malformed body");
    case BodyRead::peerGone:
      break;
  }
  return Next::peerGone;
}

bool Connection::sendContinue() {
  static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string_view rest = interim;
  while (!rest.empty()) {
    beast::error_code ec;
    rest.remove_prefix(socket_.write_some(boost::asio::buffer(rest.data(), rest.size()), ec));
    if (!ec) continue;
    if ((ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) && waitForRoom()) continue;
    return false;
  }
  return true;
}

std::optional<std::uint32_t> Connection::peerUser() const {
  beast::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  if (ec) return std::nullopt;
  const auto remote = socket_.remote_endpoint(ec);
  if (ec) return std::nullopt;
  if (!local.address().is_v4() || !remote.address().is_v4()) return std::nullopt;
  const auto user = PeerUser(Endpoints{local.address().to_v4().to_uint(), local.port(),
                                       remote.address().to_v4().to_uint(), remote.port()});
  if (user.err) {
    // A peer gone before it was looked up is no fault of ours, and any
    // peer can bring it about at will: only a failing lookup is said.
    if (user.err.text != NoPeerSocket)
      std::fprintf(stderr, "http: cannot tell whose the peer is: %s\n", user.err.text.c_str());
    return std::nullopt;
  }
  return user.value;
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
