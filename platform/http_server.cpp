#include "platform/http_server.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <optional>
#include <thread>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "platform/path_clean.hpp"
#include "platform/query.hpp"

namespace platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::uint32_t headerLimit = (1u << 20) + 4096;
// A request body is read and dropped up to this many bytes; past it the
// connection closes after the reply, so that the rest of the body can never
// be read as the next request.
constexpr std::uint64_t bodyDiscardLimit = 1u << 20;
// A reply whose handler set no length is held back up to this many bytes,
// so that a small reply can still announce its length.
constexpr std::size_t heldBodyLimit = 2048;
// Before closing, what the peer still sends is read and dropped for a while,
// so that the close does not reset the connection while our reply is still
// unread on the peer's side.
constexpr std::size_t lingerDrainLimit = 4u << 20;
constexpr std::chrono::milliseconds lingerTime{500};

// A sendfile(2) call moves at most about 2 GiB.
constexpr std::uint64_t sendfileStep = 1u << 30;

std::string_view view(beast::string_view v) { return {v.data(), v.size()}; }

bool sameText(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// A header value as written: CR and LF become blanks, so that no value can
// end its line early and start a header of its own.
std::string wireValue(std::string_view value) {
  std::string out(value);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return std::string(trimBlanks(out));
}

bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view name) { return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar); }

// Whether a comma-separated header value lists token, ignoring case.
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (sameText(trimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::uint64_t> parseLength(std::string_view text) {
  text = trimBlanks(text);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string reasonPhrase(int status) {
  const auto reason = view(http::obsolete_reason(static_cast<http::status>(status)));
  if (reason == "<unknown-status>") return "status code " + std::to_string(status);
  return std::string(reason);
}

std::string hexSize(std::size_t n) {
  char digits[20];
  const auto result = std::to_chars(digits, digits + sizeof digits, n, 16);
  return std::string(digits, result.ptr);
}

// The reply to one request, written straight to the connection's socket.
// Small framing bytes (the head, chunk headers) wait in out_ and go out in
// one gather write with the next body bytes, so large bodies are never
// copied and small replies leave in one segment.
class SocketReply final : public ReplyWriter {
 public:
  SocketReply(tcp::socket& socket, unsigned version, bool head, bool close)
      : socket_(socket), version_(version), head_(head), close_(close) {}

  Headers& header() override { return header_; }
  void writeHeader(int status) override;
  bool write(std::string_view bytes) override;
  std::uint64_t sendFile(int fd, std::uint64_t offset, std::uint64_t count) override;

  // Completes the reply once the handler has returned. True when the
  // connection can carry another request.
  [[nodiscard]] bool finish();

 private:
  enum class Framing { held, length, chunked, untilClose };

  void commitHead(std::optional<std::uint64_t> computedLength);
  void startStreaming();
  // Sends out_ and then up to three pieces in one gather write.
  bool send(std::initializer_list<std::string_view> pieces = {});
  bool sendChunk(std::string_view first, std::string_view second);
  void appendChunk(std::string_view bytes);
  std::uint64_t pumpFile(int fd, std::uint64_t offset, std::uint64_t count);

  tcp::socket& socket_;
  const unsigned version_;  // 10 or 11
  const bool head_;
  bool close_;              // the connection ends after this reply
  bool failed_ = false;     // the peer is gone or the framing broke
  int status_ = 0;
  bool bodyAllowed_ = true;
  Headers header_;
  Headers committed_;  // header_ as it was at commit
  Framing framing_ = Framing::held;
  std::uint64_t announced_ = 0;  // the handler's Content-Length
  std::uint64_t sent_ = 0;       // body bytes sent, or for HEAD counted
  std::string held_;
  std::string out_;
};

void SocketReply::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  bodyAllowed_ = !(status / 100 == 1 || status == 204 || status == 304);
  committed_ = header_;
  // The framing is ours to choose.
  committed_.erase("Transfer-Encoding");
  if (const auto* connection = committed_.get("Connection"); connection && hasToken(*connection, "close"))
    close_ = true;
  if (const auto* length = committed_.get("Content-Length")) {
    const auto announced = parseLength(*length);
    if (!announced) {
      committed_.erase("Content-Length");
      return;
    }
    framing_ = Framing::length;
    announced_ = *announced;
    commitHead(std::nullopt);
  }
}

void SocketReply::commitHead(std::optional<std::uint64_t> computedLength) {
  out_ += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out_ += std::to_string(status_);
  out_ += ' ';
  out_ += reasonPhrase(status_);
  out_ += "\r\n";
  for (const auto& [name, value] : committed_.fields()) {
    if (!isToken(name)) continue;
    out_ += name;
    out_ += ": ";
    out_ += wireValue(value);
    out_ += "\r\n";
  }
  if (!committed_.get("Date")) {
    out_ += "Date: ";
    out_ += HttpDate(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
    out_ += "\r\n";
  }
  if (computedLength) {
    out_ += "Content-Length: ";
    out_ += std::to_string(*computedLength);
    out_ += "\r\n";
  }
  if (framing_ == Framing::chunked) out_ += "Transfer-Encoding: chunked\r\n";
  if (!committed_.get("Connection")) {
    if (close_ && version_ >= 11) out_ += "Connection: close\r\n";
    if (!close_ && version_ < 11) out_ += "Connection: keep-alive\r\n";
  }
  out_ += "\r\n";
}

// The body outgrew the held bytes and its length is unknown: chunks on
// HTTP/1.1, the end of the connection on HTTP/1.0.
void SocketReply::startStreaming() {
  framing_ = version_ >= 11 ? Framing::chunked : Framing::untilClose;
  if (framing_ == Framing::untilClose) close_ = true;
  commitHead(std::nullopt);
}

bool SocketReply::send(std::initializer_list<std::string_view> pieces) {
  if (failed_) return false;
  std::array<asio::const_buffer, 4> buffers{};
  BOOST_ASSERT(pieces.size() < buffers.size());
  std::size_t n = 0;
  buffers[n++] = asio::buffer(out_);
  for (const auto piece : pieces) buffers[n++] = asio::buffer(piece.data(), piece.size());
  beast::error_code ec;
  asio::write(socket_, buffers, ec);
  out_.clear();
  if (ec) failed_ = true;
  return !failed_;
}

// One chunk of first then second, sent without copying either.
bool SocketReply::sendChunk(std::string_view first, std::string_view second) {
  out_ += hexSize(first.size() + second.size());
  out_ += "\r\n";
  return send({first, second, "\r\n"});
}

void SocketReply::appendChunk(std::string_view bytes) {
  if (bytes.empty()) return;  // an empty chunk would end the body
  out_ += hexSize(bytes.size());
  out_ += "\r\n";
  out_ += bytes;
  out_ += "\r\n";
}

bool SocketReply::write(std::string_view bytes) {
  if (failed_) return false;
  writeHeader(200);
  if (!bodyAllowed_ || bytes.empty()) return true;
  if (head_) {
    sent_ += bytes.size();
    return true;
  }
  switch (framing_) {
    case Framing::held: {
      if (held_.size() + bytes.size() <= heldBodyLimit) {
        held_.append(bytes);
        return true;
      }
      startStreaming();
      const bool ok = framing_ == Framing::chunked ? sendChunk(held_, bytes) : send({held_, bytes});
      held_.clear();
      return ok;
    }
    case Framing::chunked:
      return sendChunk({}, bytes);
    case Framing::untilClose:
      return send({bytes});
    case Framing::length: {
      // Bytes past the announced length are dropped.
      const auto room = announced_ - sent_;
      const auto part = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size())));
      sent_ += part.size();
      return part.empty() || send({part});
    }
  }
  return !failed_;
}

std::uint64_t SocketReply::sendFile(int fd, std::uint64_t offset, std::uint64_t count) {
  if (failed_) return 0;
  writeHeader(200);
  if (!bodyAllowed_ || count == 0) return 0;
  if (head_) {
    sent_ += count;
    return count;
  }
  if (framing_ == Framing::held) {
    startStreaming();
    if (framing_ == Framing::chunked) {
      appendChunk(held_);
    } else {
      out_ += held_;
    }
    held_.clear();
  }
  switch (framing_) {
    case Framing::chunked: {
      out_ += hexSize(static_cast<std::size_t>(count));
      out_ += "\r\n";
      if (!send()) return 0;
      const auto done = pumpFile(fd, offset, count);
      // A file that ended early leaves the chunk short: the framing is lost.
      if (done < count) failed_ = true;
      out_ += "\r\n";
      return done;
    }
    case Framing::untilClose:
      if (!send()) return 0;
      return pumpFile(fd, offset, count);
    case Framing::length: {
      const auto part = std::min(count, announced_ - sent_);
      if (!send() || part == 0) return 0;
      const auto done = pumpFile(fd, offset, part);
      sent_ += done;
      return done;
    }
    case Framing::held:
      break;
  }
  return 0;
}

std::uint64_t SocketReply::pumpFile(int fd, std::uint64_t offset, std::uint64_t count) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  auto position = static_cast<off_t>(offset);
  const int socketFd = socket_.native_handle();
  std::uint64_t done = 0;
  while (done < count) {
    const auto step = static_cast<std::size_t>(std::min(count - done, sendfileStep));
    const ssize_t n = ::sendfile(socketFd, fd, &position, step);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{socketFd, POLLOUT, 0};
      (void)::poll(&ready, 1, -1);
      continue;
    }
    if (n < 0) {
      failed_ = true;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

bool SocketReply::finish() {
  writeHeader(200);
  switch (framing_) {
    case Framing::held: {
      std::optional<std::uint64_t> length;
      if (bodyAllowed_ && !head_) length = held_.size();
      if (bodyAllowed_ && head_ && sent_ > 0 && sent_ <= heldBodyLimit) length = sent_;
      commitHead(length);
      (void)send({head_ ? std::string_view{} : std::string_view{held_}});
      break;
    }
    case Framing::chunked:
      out_ += "0\r\n\r\n";
      (void)send();
      break;
    case Framing::length:
      // Fewer bytes than announced: the peer cannot find the end.
      if (!head_ && bodyAllowed_ && sent_ < announced_) close_ = true;
      (void)send();
      break;
    case Framing::untilClose:
      (void)send();
      break;
  }
  return !close_ && !failed_;
}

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

void redirect(SocketReply& reply, const Request& request, const std::string& cleanPath) {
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

void notFound(SocketReply& reply) {
  reply.header().set("Content-Type", "text/plain; charset=utf-8");
  reply.header().set("X-Content-Type-Options", "nosniff");
  reply.writeHeader(404);
  reply.write("404 page not found\n");
}

// Reads one request: keeps what routing and framing need from its head and
// counts its body without keeping it. The stock parser stores fields with
// 16-bit sizes and so cannot take one field of 64 KiB, while a header block
// may be up to headerLimit.
class RequestReader final : public http::basic_parser<true> {
 public:
  http::verb Verb = http::verb::unknown;
  std::string Method;
  std::string Target;
  unsigned Version = 11;
  std::size_t Hosts = 0;
  std::size_t Lengths = 0;
  std::size_t Encodings = 0;
  std::string Encoding;  // the first Transfer-Encoding
  std::size_t Expects = 0;
  std::string Expect;  // the first Expect
  std::uint64_t BodyBytes = 0;

 private:
  void on_request_impl(http::verb verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    Verb = verb;
    Method = std::string(view(method));
    Target = std::string(view(target));
    Version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field name, beast::string_view, beast::string_view value, beast::error_code&) override {
    switch (name) {
      case http::field::host:
        ++Hosts;
        break;
      case http::field::content_length:
        ++Lengths;
        break;
      case http::field::transfer_encoding:
        if (Encodings++ == 0) Encoding = std::string(view(value));
        break;
      case http::field::expect:
        if (Expects++ == 0) Expect = std::string(view(value));
        break;
      default:
        break;
    }
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    BodyBytes += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    BodyBytes += body.size();
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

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

struct Refusal {
  int status;
  std::string_view detail;
};

// Request heads that are answered with an error and the end of the
// connection, whatever their target.
std::optional<Refusal> checkHead(const RequestReader& parser) {
  if (parser.Hosts == 0 && parser.Version >= 11) return Refusal{400, "missing required Host header"};
  if (parser.Hosts > 1) return Refusal{400, "too many Host headers"};
  // Two framings at once is how requests are smuggled past proxies.
  if (parser.Encodings > 0 && parser.Lengths > 0) return Refusal{400, "both Transfer-Encoding and Content-Length"};
  if (parser.Encodings > 1 || (parser.Encodings == 1 && !sameText(trimBlanks(parser.Encoding), "chunked")))
    return Refusal{501, "unsupported transfer encoding"};
  if (parser.Expects > 1 || (parser.Expects == 1 && !sameText(trimBlanks(parser.Expect), "100-continue")))
    return Refusal{417, ""};
  return std::nullopt;
}

// A connection's thread must not be ended by SIGPIPE when the peer goes
// away during sendfile(2); the mask is the thread's own.
void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

class Connection {
 public:
  Connection(std::shared_ptr<asio::io_context> io, tcp::socket socket, const Router& router)
      : io_(std::move(io)), socket_(std::move(socket)), router_(router) {}

  void serve();

 private:
  enum class Next { request, closeByUs, peerGone };
  enum class Drain { done, overLimit, malformed, peerGone };

  Next serveOne();
  Drain drainBody(RequestReader& parser);
  Next refuse(int status, std::string_view detail, unsigned version, bool head);
  void lingerClose();

  // Declared before the socket, which must be destroyed first.
  std::shared_ptr<asio::io_context> io_;
  tcp::socket socket_;
  const Router& router_;
  // Kept across reads: it may already hold the start of the next request.
  beast::flat_buffer buffer_;
};

void Connection::serve() {
  for (;;) {
    switch (serveOne()) {
      case Next::request:
        continue;
      case Next::closeByUs:
        return lingerClose();
      case Next::peerGone:
        return;
    }
  }
}

Connection::Next Connection::refuse(int status, std::string_view detail, unsigned version, bool head) {
  SocketReply reply(socket_, version, head, true);
  reply.header().set("Content-Type", "text/plain; charset=utf-8");
  reply.writeHeader(status);
  std::string body = std::to_string(status) + " " + reasonPhrase(status);
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  reply.write(body);
  (void)reply.finish();
  return Next::closeByUs;
}

Connection::Drain Connection::drainBody(RequestReader& parser) {
  while (!parser.is_done()) {
    if (parser.BodyBytes > bodyDiscardLimit) return Drain::overLimit;
    beast::error_code ec;
    http::read_some(socket_, buffer_, parser, ec);
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return Drain::peerGone;
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category()) return Drain::malformed;
    if (ec) return Drain::peerGone;
  }
  return Drain::done;
}

Connection::Next Connection::serveOne() {
  RequestReader parser;
  parser.header_limit(headerLimit);
  // Bodies are bounded while they are dropped, not here. The limit cannot
  // be switched off instead: Boost 1.74 compares a disabled limit as
  // smaller than any length.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::error_code ec;
  http::read_header(socket_, buffer_, parser, ec);
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return Next::peerGone;
  if (ec == http::error::header_limit) return refuse(431, "", 11, false);
  // The parser takes HTTP/1.0 and HTTP/1.1 only.
  if (ec == http::error::bad_version) return refuse(505, "unsupported protocol version", 11, false);
  if (ec && ec.category() == http::make_error_code(http::error::bad_target).category())
    return refuse(400, "", 11, false);
  if (ec) return Next::peerGone;

  const unsigned version = parser.Version;
  const bool head = parser.Verb == http::verb::head;
  if (const auto refusal = checkHead(parser)) return refuse(refusal->status, refusal->detail, version, head);

  bool keepAlive = parser.keep_alive();
  // No handler reads a body, so no "100 Continue" is sent; the body may or
  // may not follow, and the connection cannot be reused either way.
  if (parser.Expects > 0 && !parser.is_done()) keepAlive = false;
  if (keepAlive && !parser.is_done()) {
    switch (drainBody(parser)) {
      case Drain::done:
        break;
      case Drain::overLimit:
        keepAlive = false;
        break;
      case Drain::malformed:
        return refuse(400, "malformed body", version, head);
      case Drain::peerGone:
        return Next::peerGone;
    }
  }

  const std::string_view target = parser.Target;
  Request request{parser.Method, {}, {}};
  SocketReply reply(socket_, version, head, !keepAlive);

  if (target == "*") {
    if (parser.Verb == http::verb::options) {
      reply.header().set("Content-Length", "0");
      reply.writeHeader(200);
    } else {
      reply.header().set("Connection", "close");
      reply.writeHeader(400);
    }
    return reply.finish() ? Next::request : Next::closeByUs;
  }

  const auto parts = splitTarget(target);
  if (!parts) return refuse(400, "malformed request target", version, head);
  auto path = PercentDecode(parts->path, false);
  if (path.err) return refuse(400, path.err.text, version, head);
  request.path = std::move(path.value);
  request.rawQuery = std::string(parts->query);

  if (QueryHasSemicolon(request.rawQuery))
    std::fprintf(stderr,
                 "http: URL query contains semicolon, which is no longer a supported separator; parts of the query "
                 "may be stripped when parsed\n");

  const std::string clean = CleanPath(request.path);
  if (clean != request.path) {
    redirect(reply, request, clean);
  } else if (const Handler* handler = router_.find(request.path)) {
    // What a failed handler sent cannot be completed: the connection ends.
    if (!runHandler(*handler, reply, request)) return Next::peerGone;
  } else {
    notFound(reply);
  }
  return reply.finish() ? Next::request : Next::closeByUs;
}

void Connection::lingerClose() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  const int fd = socket_.native_handle();
  const auto deadline = std::chrono::steady_clock::now() + lingerTime;
  std::array<char, 16384> scratch;
  std::size_t dropped = 0;
  while (dropped < lingerDrainLimit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string HttpDate(std::int64_t unixSeconds) {
  static constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  if (!::gmtime_r(&t, &parts)) return {};
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", dayNames[parts.tm_wday],
                              parts.tm_mday, monthNames[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                              parts.tm_min, parts.tm_sec);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string{};
}

struct Server::State {
  explicit State(const Router& r) : router(r) {}
  const Router& router;
  // Shared with every connection, whose socket needs it for its lifetime.
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  tcp::acceptor acceptor{*io};
};

Server::Server(const Router& router) : state_(std::make_unique<State>(router)) {}

Server::~Server() = default;

Result<std::uint16_t> Server::listen(const std::string& address) {
  Result<std::uint16_t> result;
  const auto fail = [&](std::string_view step, const beast::error_code& ec) {
    result.err.text = "listen tcp " + address + ": " + std::string(step) + ec.message();
    beast::error_code ignored;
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

  beast::error_code ec;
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

  for (;;) {
    tcp::socket socket(*state_->io);
    beast::error_code ec;
    state_->acceptor.accept(socket, ec);
    if (ec) {
      retryLater(ec.message());
      continue;
    }
    // Replies are written whole or in large pieces; nothing gains from
    // waiting to coalesce them.
    socket.set_option(tcp::no_delay(true), ec);
    try {
      auto connection = std::make_unique<Connection>(state_->io, std::move(socket), state_->router);
      std::thread([connection = std::move(connection)]() noexcept {
        blockSigpipe();
        try {
          connection->serve();
        } catch (...) {
          // Ends only this connection.
        }
      }).detach();
      pause = 0ms;
    } catch (const std::exception& e) {
      retryLater(e.what());
    }
  }
}

Error Serve(const std::string& address, const Router& router) {
  Server server(router);
  auto port = server.listen(address);
  if (port.err) return port.err;
  server.run();
}

}  // namespace platform
