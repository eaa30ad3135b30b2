#include "request_reader.hpp"

#include <limits>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http_text.hpp"

namespace platform::wire {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

bool isParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

std::optional<Refusal> checkHead(const RequestHead& head) {
  const bool isHead = head.verb == http::verb::head;
  const auto refuse = [&](int status, std::string_view detail) {
    return Refusal{status, detail, head.version, isHead};
  };
  if (head.hosts == 0 && head.version >= 11) return refuse(400, "missing required Host header");
  if (head.hosts > 1) return refuse(400, "too many Host headers");
  // Two framings at once is how requests are smuggled past proxies.
  if (head.encodings > 0 && head.lengths > 0) return refuse(400, "both Transfer-Encoding and Content-Length");
  if (head.encodings > 1 || (head.encodings == 1 && !sameText(trimBlanks(head.encoding), "chunked")))
    return refuse(501, "unsupported transfer encoding");
  if (head.expects > 1 || (head.expects == 1 && !sameText(trimBlanks(head.expect), "100-continue")))
    return refuse(417, "");
  return std::nullopt;
}

}  // namespace

RequestReader::RequestReader() {
  header_limit(HeaderLimit);
  // Bodies are bounded while they are dropped, not here. The limit cannot
  // be switched off instead: Boost 1.74 compares a disabled limit as
  // smaller than any length.
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestReader::on_request_impl(http::verb verb, beast::string_view method, beast::string_view target,
                                    int version, beast::error_code&) {
  head_.verb = verb;
  head_.method = std::string(toStd(method));
  head_.target = std::string(toStd(target));
  head_.version = static_cast<unsigned>(version);
}

void RequestReader::on_field_impl(http::field name, beast::string_view, beast::string_view value,
                                  beast::error_code&) {
  switch (name) {
    case http::field::host:
      ++head_.hosts;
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
    default:
      break;
  }
}

std::size_t RequestReader::on_body_impl(beast::string_view body, beast::error_code&) {
  bodyBytes_ += body.size();
  return body.size();
}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) {
  bodyBytes_ += body.size();
  return body.size();
}

HeadRead readRequestHead(boost::asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, RequestReader& reader) {
  beast::error_code ec;
  http::read_header(socket, buffer, reader, ec);
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return {true, std::nullopt};
  if (ec == http::error::header_limit) return {false, Refusal{431, ""}};
  // The parser takes HTTP/1.0 and HTTP/1.1 only.
  if (ec == http::error::bad_version) return {false, Refusal{505, "unsupported protocol version"}};
  if (ec && isParseError(ec)) return {false, Refusal{400, ""}};
  if (ec) return {true, std::nullopt};
  return {false, checkHead(reader.head())};
}

Discard discardBody(boost::asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, RequestReader& reader) {
  while (!reader.is_done()) {
    if (reader.bodyBytes() > BodyDiscardLimit) return Discard::overLimit;
    beast::error_code ec;
    http::read_some(socket, buffer, reader, ec);
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return Discard::peerGone;
    if (ec && isParseError(ec)) return Discard::malformed;
    if (ec) return Discard::peerGone;
  }
  return Discard::done;
}

}  // namespace platform::wire
