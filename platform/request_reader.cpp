#include "request_reader.hpp"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "http_text.hpp"

namespace platform::wire {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

bool isParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// RFC 3986 section 2.3 and 2.2.
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// reg-name = *( unreserved / pct-encoded / sub-delims ), of which an IPv4
// address is one.
bool isRegName(std::string_view v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%') {
      if (i + 2 >= v.size() || !isHexDigit(v[i + 1]) || !isHexDigit(v[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(v[i]) && !isSubDelim(v[i])) {
      return false;
    }
  }
  return true;
}

// What is inside the brackets of an IP-literal: an IPv6 address, or
// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ).
bool isIpLiteral(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) {
    const auto dot = v.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == v.size()) return false;
    return std::all_of(v.begin() + 1, v.begin() + static_cast<std::ptrdiff_t>(dot), isHexDigit) &&
           std::all_of(v.begin() + static_cast<std::ptrdiff_t>(dot) + 1, v.end(),
                       [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
  }
  in6_addr address{};
  return ::inet_pton(AF_INET6, std::string(v).c_str(), &address) == 1;
}

// The request line at the start of buffer, up to and without its CRLF; the
// reader has checked that it ends so.
std::string_view requestLine(const beast::flat_buffer& buffer) {
  const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  return bytes.substr(0, bytes.find("\r\n"));
}

// The parser calls any request line it cannot read past its target a bad
// version; only a well-formed version other than 1.0 and 1.1 deserves 505.
bool isUnsupportedVersion(std::string_view line) {
  const auto afterMethod = line.find(' ');
  const auto afterTarget = afterMethod == std::string_view::npos ? afterMethod : line.find(' ', afterMethod + 1);
  if (afterTarget == std::string_view::npos) return false;
  const auto version = line.substr(afterTarget + 1);
  return version.size() == 8 && version.starts_with("HTTP/") && isDigit(version[5]) && version[6] == '.' &&
         isDigit(version[7]);
}

std::optional<Refusal> checkHead(const RequestHead& head) {
  const bool isHead = head.verb == http::verb::head;
  const auto refuse = [&](int status, std::string_view detail) {
    return Refusal{status, detail, head.version, isHead};
  };
  if (head.hosts == 0 && head.version >= 11) return refuse(400, "missing required Host header");
  if (head.hosts > 1) return refuse(400, "too many Host headers");
  if (head.hosts == 1 && !isValidHost(head.host)) return refuse(400, "malformed Host header");
  // Two framings at once is how requests are smuggled past proxies.
  if (head.encodings > 0 && head.lengths > 0) return refuse(400, "both Transfer-Encoding and Content-Length");
  if (head.encodings > 1 || (head.encodings == 1 && !sameText(trimBlanks(head.encoding), "chunked")))
    return refuse(501, "unsupported transfer encoding");
  if (head.expects > 1 || (head.expects == 1 && !sameText(trimBlanks(head.expect), "100-continue")))
    return refuse(417, "");
  return std::nullopt;
}

// Moves the bytes of buffer to a buffer of exactly capacity bytes: a
// flat_buffer that grows in place takes at least twice what it holds.
void regrow(beast::flat_buffer& buffer, std::size_t capacity) {
  beast::flat_buffer grown(buffer.max_size());
  grown.reserve(capacity);
  grown.commit(asio::buffer_copy(grown.prepare(buffer.size()), buffer.data()));
  buffer = std::move(grown);
}

// Makes room in buffer for a read, as Beast's read_size does, but by
// doubling only up to OwnReadRoom: a longer head takes the whole buffer at
// once rather than by doubling, which would leave the smaller buffers
// behind in the allocator, and waits until deadline for that room in the
// head budget. False when the wait timed out.
bool makeReadRoom(beast::flat_buffer& buffer, HeadBudget::Hold& hold, Deadline deadline) {
  constexpr std::size_t smallestRead = 512;
  const auto size = buffer.size();
  if (buffer.capacity() - size >= smallestRead) return true;
  const auto whole = std::min(ReadBufferLimit, buffer.max_size());
  if (buffer.capacity() >= whole) return true;
  if (size + smallestRead <= OwnReadRoom) {
    regrow(buffer, std::min(std::max(2 * size, smallestRead), OwnReadRoom));
    return true;
  }
  if (!hold.grow(whole - OwnReadRoom, deadline)) return false;
  regrow(buffer, whole);
  return true;
}

// Waits until deadline for bytes and adds what one read brings to buffer,
// as Beast's synchronous read_some does between two calls of the parser
// (boost/beast/http/impl/read.hpp). end_of_stream: the peer closed.
beast::error_code readMore(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, HeadBudget::Hold& hold,
                           Deadline deadline) {
  if (!makeReadRoom(buffer, hold, deadline)) return asio::error::timed_out;
  const auto size = beast::read_size(buffer, 65536);
  if (size == 0) return http::error::buffer_overflow;
  for (;;) {
    switch (waitReadable(socket.native_handle(), deadline)) {
      case Wait::ready:
        break;
      case Wait::timedOut:
        return asio::error::timed_out;
      case Wait::failed:
        return asio::error::broken_pipe;
    }
    beast::error_code ec;
    buffer.commit(socket.read_some(buffer.prepare(size), ec));
    // The socket is non-blocking, and poll may have woken early.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof) return http::error::end_of_stream;
    return ec;
  }
}

}  // namespace

bool isValidHost(std::string_view value) {
  value = trimBlanks(value);
  std::string_view port;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos || !isIpLiteral(value.substr(1, close - 1))) return false;
    port = value.substr(close + 1);
  } else {
    const auto colon = value.find(':');
    if (!isRegName(value.substr(0, colon))) return false;
    if (colon != std::string_view::npos) port = value.substr(colon);
  }
  return port.empty() || (port.front() == ':' && std::all_of(port.begin() + 1, port.end(), isDigit));
}

RequestReader::RequestReader() {
  header_limit(HeaderLimit);
  // Bodies are bounded while they are dropped, not here. The limit cannot
  // be switched off instead: Boost 1.74 compares a disabled limit as
  // smaller than any length.
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

std::optional<Refusal> RequestReader::checkRequestLine(std::string_view buffered) {
  if (lineChecked_) return std::nullopt;
  const auto end = buffered.find_first_of("\r\n", lineScanned_);
  if (end == std::string_view::npos) {
    lineScanned_ = buffered.size();
    return std::nullopt;
  }
  lineScanned_ = end;
  // RFC 9112 section 2.2 lets a bare LF end a line; the parser would not,
  // so it is refused as malformed, as is a CR that does not end the line.
  if (buffered[end] == '\n') return Refusal{400, ""};
  if (end + 1 == buffered.size()) return std::nullopt;
  if (buffered[end + 1] != '\n') return Refusal{400, ""};
  lineChecked_ = true;
  return std::nullopt;
}

void RequestReader::on_request_impl(http::verb verb, beast::string_view method, beast::string_view target,
                                    int version, beast::error_code&) {
  head_.verb = verb;
  head_.method = std::string(toStd(method));
  head_.target = std::string(toStd(target));
  head_.version = static_cast<unsigned>(version);
}

void RequestReader::on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                                  beast::error_code&) {
  // Two fields of one name are one list (RFC 9110 section 5.3), so that two
  // Origins, an empty one among them, name no site, and two Sec-Fetch-Sites
  // are not "same-origin".
  const auto join = [&](std::size_t& count, std::string& into) {
    if (count++ > 0) into += ", ";
    into += toStd(value);
  };
  switch (name) {
    case http::field::host:
      if (head_.hosts++ == 0) head_.host = std::string(toStd(value));
      break;
    case http::field::content_length:
      ++head_.lengths;
      break;
    case http::field::transfer_encoding:
      if (head_.encodings++ == 0) head_.encoding = std::string(toStd(value));
      break;
    case http::field::expect:
      if (head_.expects++ == 0) head_.expect = std::string(toStd(value));
      break;
    case http::field::if_none_match:
      if (!value.empty()) {
        if (!head_.ifNoneMatch.empty()) head_.ifNoneMatch += ", ";
        head_.ifNoneMatch += toStd(value);
      }
      break;
    case http::field::origin:
      join(head_.origins, head_.origin);
      break;
    case http::field::unknown:
      // Beast has no name of its own for it.
      if (sameText(toStd(nameText), "Sec-Fetch-Site")) join(head_.secFetchSites, head_.secFetchSite);
      break;
    default:
      break;
  }
}

bool RequestReader::keepBody(std::size_t limit) {
  keeping_ = true;
  bodyLimit_ = limit;
  const auto announced = content_length();
  return !announced || *announced <= limit;
}

// Every byte is counted, and kept only within the limit: the caller stops
// reading once past it.
void RequestReader::takeBodyBytes(std::string_view bytes) {
  if (keeping_ && body_.size() < bodyLimit_)
    body_.append(bytes.substr(0, static_cast<std::size_t>(bodyLimit_) - body_.size()));
  bodyBytes_ += bytes.size();
}

std::size_t RequestReader::on_body_impl(beast::string_view body, beast::error_code&) {
  takeBodyBytes(toStd(body));
  return body.size();
}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) {
  takeBodyBytes(toStd(body));
  return body.size();
}

Wait waitReadable(int fd, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::timedOut;
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (readable.revents & POLLNVAL)) return Wait::failed;
    // Hang-up and error are ready too: the read that follows reports them.
    if (ready > 0) return Wait::ready;
  }
}

HeadRead readRequestHead(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, HeadBudget::Hold& hold,
                         RequestReader& reader, Deadline deadline) {
  beast::error_code ec;
  for (;;) {
    // The request line is checked before the parser takes it.
    const std::string_view buffered(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (auto refusal = reader.checkRequestLine(buffered)) return {false, refusal};
    if (buffer.size() > 0) {
      buffer.consume(reader.put(buffer.data(), ec));
      if (reader.is_header_done() || ec != http::error::need_more) break;
    }
    ec = readMore(socket, buffer, hold, deadline);
    if (ec) break;
  }
  if (ec == http::error::end_of_stream) return {true, std::nullopt};
  if (ec == asio::error::timed_out) return {false, Refusal{408, ""}};
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return {false, Refusal{431, ""}};
  if (ec == http::error::bad_version) {
    // The parser takes HTTP/1.0 and HTTP/1.1 only.
    if (isUnsupportedVersion(requestLine(buffer))) return {false, Refusal{505, "unsupported protocol version"}};
    return {false, Refusal{400, ""}};
  }
  if (ec && isParseError(ec)) return {false, Refusal{400, ""}};
  if (ec) return {true, std::nullopt};
  return {false, checkHead(reader.head())};
}

BodyRead readBody(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, HeadBudget::Hold& hold,
                  RequestReader& reader, Deadline deadline) {
  while (!reader.is_done()) {
    if (reader.pastBodyLimit()) return BodyRead::overLimit;
    beast::error_code ec;
    if (buffer.size() > 0) {
      buffer.consume(reader.put(buffer.data(), ec));
      if (reader.is_done()) break;
      if (ec && ec != http::error::need_more) return isParseError(ec) ? BodyRead::malformed : BodyRead::peerGone;
      // The parser takes the body in pieces: what it left may be whole.
      if (!ec) continue;
    }
    ec = readMore(socket, buffer, hold, deadline);
    if (ec == asio::error::timed_out) return BodyRead::timedOut;
    if (ec == http::error::buffer_overflow) return BodyRead::malformed;
    if (ec) return BodyRead::peerGone;
  }
  if (reader.keepsBody() && reader.pastBodyLimit()) return BodyRead::overLimit;
  return BodyRead::done;
}

}  // namespace platform::wire
