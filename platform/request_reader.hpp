#pragma once

// Reading requests off a connection: the head, the checks that refuse it,
// and the body, which is counted and dropped unless its route takes it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "head_budget.hpp"

namespace platform::wire {

// The request line and fields together; a longer head gets 431.
inline constexpr std::uint32_t HeaderLimit = (1u << 20) + 4096;
// A request body is read and dropped up to this many bytes; past it the
// connection closes after the reply, so that the rest of the body can never
// be read as the next request.
inline constexpr std::uint64_t BodyDiscardLimit = 1u << 20;
// The most a connection's read buffer holds: a head up to HeaderLimit and
// one read beyond it. A chunk line or trailer that would need more (the
// parser bounds neither) makes the body malformed.
inline constexpr std::size_t ReadBufferLimit = HeaderLimit + 65536;
// What a connection's read buffer may hold of its own, which every request
// a browser makes fits in; a buffer past it takes ReadBufferLimit at once,
// the part beyond this out of the server's head budget.
inline constexpr std::size_t OwnReadRoom = 65536;

using Deadline = std::chrono::steady_clock::time_point;

// What routing, the checks and the reply framing need from a request head.
struct RequestHead {
  boost::beast::http::verb verb = boost::beast::http::verb::unknown;
  std::string method;
  std::string target;
  unsigned version = 11;  // 10 or 11
  std::size_t hosts = 0;
  std::string host;           // the first Host
  std::size_t lengths = 0;    // Content-Length fields
  std::size_t encodings = 0;  // Transfer-Encoding fields
  std::string encoding;       // the first Transfer-Encoding
  std::size_t expects = 0;
  std::string expect;       // the first Expect
  std::string ifNoneMatch;  // every If-None-Match, joined by ", "
  std::size_t origins = 0;
  std::string origin;  // every Origin, joined by ", "
  std::size_t secFetchSites = 0;
  std::string secFetchSite;  // every Sec-Fetch-Site, joined by ", "
};

// A request answered with an error status and the end of the connection.
struct Refusal {
  int status;
  std::string_view detail;  // for the body, may be empty; must outlive the reply
  unsigned version = 11;    // of the reply
  bool head = false;        // the request was HEAD: no body goes out
};

// Not Boost 1.74's request_parser: that throws on one field over 64 KiB, while a head may reach HeaderLimit.
class RequestReader final : public boost::beast::http::basic_parser<true> {
 public:
  RequestReader();

  [[nodiscard]] const RequestHead& head() const { return head_; }
  [[nodiscard]] std::uint64_t bodyBytes() const { return bodyBytes_; }

  // From now on the body's bytes are kept, up to limit of them, rather than
  // dropped up to BodyDiscardLimit; call once the head is done. False when
  // the head announces a longer body, which is then never read.
  [[nodiscard]] bool keepBody(std::size_t limit);
  [[nodiscard]] bool keepsBody() const { return keeping_; }
  // More of the body has come than it may hold: the discard's bound, or the
  // kept body's.
  [[nodiscard]] bool pastBodyLimit() const { return bodyBytes_ > bodyLimit_; }
  // The kept body; empty unless keepBody() was called.
  [[nodiscard]] std::string takeBody() { return std::move(body_); }

  // Checks the line ends of the request line at the start of buffered, the
  // bytes of this request received so far, before the parser sees them: the
  // parser takes a bare LF or CR there for a bad version, which would get
  // 505. A refusal (400) once the line holds either; resumes where the
  // previous call stopped, so a head arriving in small pieces is scanned
  // once.
  [[nodiscard]] std::optional<Refusal> checkRequestLine(std::string_view buffered);

 private:
  void on_request_impl(boost::beast::http::verb verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view, boost::beast::string_view value,
                     boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override;
  void on_finish_impl(boost::beast::error_code&) override {}
  void takeBodyBytes(std::string_view bytes);

  RequestHead head_;
  std::uint64_t bodyBytes_ = 0;
  std::uint64_t bodyLimit_ = BodyDiscardLimit;
  bool keeping_ = false;
  std::string body_;  // at most bodyLimit_ bytes, while keeping_
  std::size_t lineScanned_ = 0;  // bytes of the request line found free of CR and LF
  bool lineChecked_ = false;     // the request line has its CRLF
};

enum class Wait { ready, timedOut, failed };

// Waits until fd has bytes to read or its peer has closed, or deadline
// passes.
[[nodiscard]] Wait waitReadable(int fd, Deadline deadline);

// Neither set: the head in the reader is accepted.
struct HeadRead {
  bool peerGone = false;  // the peer closed or the socket failed: nothing can be answered
  std::optional<Refusal> refusal;
};

// Reads and checks the next request head from the non-blocking socket into
// reader, starting with what buffer holds; buffer keeps whatever follows
// the head, and hold is what buffer holds of the head budget. The head must
// be whole by deadline (408 otherwise), its wait for the budget included.
// Refuses heads that do not parse (400), are over HeaderLimit (431) or are
// of a version other than HTTP/1.0 and 1.1 (505), and those that fail the
// checks on Host (400), framing (400, 501) and Expect (417).
[[nodiscard]] HeadRead readRequestHead(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                       HeadBudget::Hold& hold, RequestReader& reader, Deadline deadline);

enum class BodyRead { done, overLimit, timedOut, malformed, peerGone };

// Reads the body of the request whose head reader holds, dropping it unless
// the reader keeps it (RequestReader::keepBody), until it ends (done), more
// of it than the reader's limit has come (overLimit) or deadline passes
// (timedOut); in both of these the rest is never read. A dropped body past
// its limit may still end within the bytes already read (done), a kept one
// never: it is whole or overLimit. malformed: its chunks do not parse.
[[nodiscard]] BodyRead readBody(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                HeadBudget::Hold& hold, RequestReader& reader, Deadline deadline);

// Whether value is a Host header's value as RFC 9110 section 7.2 has it: an
// RFC 3986 host (reg-name, IPv4 address or IP literal in brackets) and an
// optional port of digits, blanks around it aside.
[[nodiscard]] bool isValidHost(std::string_view value);

}  // namespace platform::wire
