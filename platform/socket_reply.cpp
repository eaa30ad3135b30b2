#include "socket_reply.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http.hpp>

#include "http_text.hpp"
#include "platform/http_server.hpp"
#include "send_file.hpp"

namespace platform {

namespace wire {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

asio::const_buffer bytesOf(std::string_view v) { return {v.data(), v.size()}; }

template <class ConstBufferSequence>
void append(std::string& out, const ConstBufferSequence& buffers) {
  // Copies the bytes, so this is for framing and held bytes, not for large bodies.
  for (const auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
}

// A header value as written: every control byte (below 0x20, and 0x7F)
// becomes a blank, so that no value can end its line early and start a
// header of its own, or carry bytes that a client may read its own way.
std::string wireValue(std::string_view value) {
  std::string out(value);
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
  // so count as below 0x20.
  std::replace_if(
      out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }, ' ');
  // Trimming comes after the replacement, so "a\r\n" first becomes "a" with two blanks and then
  // "a".
  return std::string(trimBlanks(out));
}

// Beast's tchar table (RFC 7230 section 3.2.6) lives in its detail namespace.
bool isToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return http::detail::is_token_char(c); });
}

// Whether a comma-separated header value lists token, ignoring case. Unlike
// http::token_list, an element that is not a token does not hide the rest.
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
  // from_chars takes no sign for an unsigned type and reports overflow. The end check below
  // refuses leftovers, so "12" and " 12 " give 12, while "12x", "-1" and "18446744073709551616"
  // give nothing.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string reasonPhrase(int status) {
  const auto known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return "status code " + std::to_string(status);
  return std::string(toStd(http::obsolete_reason(known)));
}

template <class ConstBufferSequence>
bool SocketReply::send(const ConstBufferSequence& body) {
  if (failed_) return false;
  const auto all = beast::buffers_cat(bytesOf(out_), body);
  beast::buffers_suffix<decltype(all)> rest(all);
  while (beast::buffer_bytes(rest) > 0) {
    beast::error_code ec;
    rest.consume(socket_.write_some(rest, ec));
    if (!ec) continue;
    if ((ec == asio::error::would_block || ec == asio::error::try_again) && waitForRoom_()) continue;
    failed_ = lost_ = true;
    break;
  }
  out_.clear();
  return !failed_;
}

bool SocketReply::send() { return send(asio::const_buffer{}); }

void SocketReply::writeHeader(int status) {
  // The first status wins. That lets write, sendFile and finish call this with 200 as a default
  // without overriding the handler's choice.
  if (status_ != 0) return;
  status_ = status;
  bodyAllowed_ = !(status / 100 == 1 || status == 204 || status == 304);
  // Later changes to header_ no longer reach the reply.
  committed_ = header_;
  // The framing is ours to choose.
  committed_.erase("Transfer-Encoding");
  // A handler can ask for the connection to end, but a "keep-alive" here never resets close_.
  if (const auto* connection = committed_.get("Connection"); connection && hasToken(*connection, "close"))
    close_ = true;
  if (const auto* length = committed_.get("Content-Length")) {
    const auto announced = parseLength(*length);
    // An unreadable length is dropped and framing_ stays held, as if the handler had set none.
    if (!announced) {
      committed_.erase("Content-Length");
      return;
    }
    framing_ = Framing::length;
    announced_ = *announced;
    commitHead(std::nullopt);
  }
}

// Only fills out_; the bytes leave with the next send. framing_ and close_ must be final by now,
// since the lines below depend on them.
void SocketReply::commitHead(std::optional<std::uint64_t> computedLength) {
  out_ += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out_ += std::to_string(status_);
  out_ += ' ';
  out_ += reasonPhrase(status_);
  out_ += "\r\n";
  for (const auto& [name, value] : committed_.fields()) {
    // A name that is not a token, such as one with a colon, blank or line break, would corrupt the
    // head, so the field is left out.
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
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones end, so only the departure from the
  // default is spelled out.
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
  // Must precede commitHead, which writes the Connection line from close_.
  if (framing_ == Framing::untilClose) close_ = true;
  commitHead(std::nullopt);
}

bool SocketReply::write(std::string_view bytes) {
  if (failed_ || ended_) return false;
  writeHeader(200);
  if (!bodyAllowed_ || bytes.empty()) return true;
  if (head_) {
    sent_ += bytes.size();
    return true;
  }
  switch (framing_) {
    case Framing::held: {
      if (held_.size() + bytes.size() <= HeldBodyLimit) {
        held_.append(bytes);
        return true;
      }
      startStreaming();
      // The held bytes and these go out as one chunk.
      const auto body = beast::buffers_cat(bytesOf(held_), bytesOf(bytes));
      const bool ok = framing_ == Framing::chunked ? send(http::make_chunk(body)) : send(body);
      held_.clear();
      return ok;
    }
    case Framing::chunked:
      return send(http::make_chunk(bytesOf(bytes)));
    case Framing::untilClose:
      return send(bytesOf(bytes));
    case Framing::length: {
      // Bytes past the announced length are dropped.
      const auto room = announced_ - sent_;
      const auto part = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size())));
      sent_ += part.size();
      return part.empty() || send(bytesOf(part));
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
  // File data is never held: even a small file starts streaming, with the bytes held so far going
  // ahead of it.
  if (framing_ == Framing::held) {
    startStreaming();
    if (framing_ == Framing::chunked) {
      // An empty chunk would end the body.
      if (!held_.empty()) append(out_, http::make_chunk(bytesOf(held_)));
    } else {
      out_ += held_;
    }
    held_.clear();
  }
  switch (framing_) {
    case Framing::chunked: {
      // The chunk size is promised before the file is read, so the file must deliver exactly count
      // bytes.
      append(out_, http::chunk_header(static_cast<std::size_t>(count)));
      if (!send()) return 0;
      const auto done = pumpFile(fd, offset, count);
      // A file that ended early leaves the chunk short: the framing is lost.
      if (done < count) failed_ = true;
      // Waits in out_ and leaves with the next chunk or the closing one.
      append(out_, http::chunk_crlf());
      return done;
    }
    case Framing::untilClose:
      if (!send()) return 0;
      return pumpFile(fd, offset, count);
    case Framing::length: {
      const auto part = std::min(count, announced_ - sent_);
      // The head must be on the wire before pumpFile writes to the socket directly.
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
  const auto sent = sendFileRange(socket_.native_handle(), fd, offset, count, waitForRoom_);
  if (sent.err) failed_ = lost_ = true;
  return sent.value;
}

void SocketReply::abort() {
  // finish() then sends nothing, neither a held body nor the last chunk.
  failed_ = true;
  close_ = true;
}

bool SocketReply::flush() {
  if (failed_ || ended_) return false;
  writeHeader(200);
  if (framing_ == Framing::held) {
    if (head_ || !bodyAllowed_) {
      // The head alone, framed as a reply without a body is: nothing can
      // follow it, and the connection can carry the next request.
      framing_ = Framing::length;
      announced_ = 0;
      commitHead(std::nullopt);
    } else {
      startStreaming();
      if (!held_.empty()) {
        const bool ok = framing_ == Framing::chunked ? send(http::make_chunk(bytesOf(held_))) : send(bytesOf(held_));
        held_.clear();
        return ok;
      }
    }
  }
  const bool ok = send();
  // A HEAD request has had all of its reply: a handler that goes on as long
  // as its peer listens stops here.
  if (head_) ended_ = true;
  return ok && !ended_;
}

bool SocketReply::peerClosed(std::chrono::milliseconds wait) {
  if (lost_) return true;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::max(wait, std::chrono::milliseconds(0));
  const int fd = socket_.native_handle();
  for (;;) {
    // Rounded up, so that the whole of wait is waited out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
#ifdef POLLRDHUP
    // Bytes the peer sends (a pipelined request) wake nothing here: only its
    // end of the connection does.
    pollfd peer{fd, POLLRDHUP, 0};
    const int ready = ::poll(&peer, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && Clock::now() < deadline) continue;
    return ready > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
#else
    pollfd peer{fd, POLLIN, 0};
    const int ready = ::poll(&peer, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if ((peer.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    char byte;
    const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    // Bytes are waiting, which would wake every poll at once: wait out the
    // rest of the time instead of spinning.
    if (n > 0) {
      while (Clock::now() < deadline) {
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        (void)::poll(nullptr, 0, static_cast<int>(std::min<std::int64_t>(rest, std::numeric_limits<int>::max())));
      }
      return false;
    }
#endif
  }
}

bool SocketReply::finish() {
  // A handler that did nothing gets a 200 with "Content-Length: 0", unless the request was HEAD.
  writeHeader(200);
  switch (framing_) {
    case Framing::held: {
      std::optional<std::uint64_t> length;
      if (bodyAllowed_ && !head_) length = held_.size();
      // For HEAD, 1 to 2048 counted bytes are announced. With none counted, or more than could be
      // held, the length is left out.
      if (bodyAllowed_ && head_ && sent_ > 0 && sent_ <= HeldBodyLimit) length = sent_;
      commitHead(length);
      (void)send(head_ ? asio::const_buffer{} : bytesOf(held_));
      break;
    }
    case Framing::chunked:
      (void)send(http::make_chunk_last());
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

}  // namespace wire

std::string HttpDate(std::int64_t unixSeconds) {
  static constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  if (!::gmtime_r(&t, &parts)) return {};
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, so 0 seconds gives "Thu, 01 Jan 1970 00:00:00
  // GMT". The fixed name tables keep the text independent of the locale.
  const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", dayNames[parts.tm_wday],
                              parts.tm_mday, monthNames[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                              parts.tm_min, parts.tm_sec);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string{};
}

}  // namespace platform
