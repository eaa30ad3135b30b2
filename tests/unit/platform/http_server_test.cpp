// The HTTP layer over real loopback sockets: requests are written raw with a
// plain socket, and replies read raw until the server closes.

#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/descriptor_limit.hpp"
#include "platform/query.hpp"
#include "platform/unique_fd.hpp"

namespace {

namespace http = boost::beast::http;

// Tests write this size out by hand, so a new value has to be carried into them: BodyFraming and
// the HEAD test expect the text "100000", and ConnectionReuse asks for 20 bytes at offset 99990,
// which leaves 10 in the file.
constexpr std::size_t fileSize = 100000;
// What "/take" takes of a body.
constexpr std::size_t takeLimit = 64;
// Far more than the socket buffers of both ends hold together.
constexpr std::size_t bigFileSize = 32u << 20;

// Byte i is the letter at index i * 7 % 26, so the file starts "ahovc" and repeats every 26 bytes.
// As 7 and 26 share no factor, the 26 letters of a period all differ, and a range sent from an
// offset wrong by less than 26 shows up as different bytes. Offset 10, for example, must start
// with index 70 % 26 = 18, an "s".
std::string fileContent() {
  std::string content(fileSize, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
  return content;
}

// An empty text for the key yields the fallback, so "n=" counts the same as no n. A text that does
// not start with a number makes std::stoull throw, and inside a route that exception leaves the
// handler just as in "/throw", so tests must pass plain decimal numbers.
std::uint64_t queryNumber(const platform::Request& r, std::string_view key, std::uint64_t fallback) {
  const auto text = platform::QueryValue(r.rawQuery, key);
  return text.empty() ? fallback : std::stoull(text);
}

// The routes the tests talk to. The files behind "/file" and "/bigfile" are
// in memory.
platform::Router makeTestRouter(int file, int bigFile) {
  using platform::ReplyWriter;
  using platform::Request;
  // The file handlers capture plain descriptor numbers and own nothing. Whoever calls this keeps
  // both files open for as long as the router can be asked, which TestServer does by holding them
  // beside it.
  platform::Router router;
  // Several tests recognise a whole reply by a blank line followed directly by this word, and
  // others count on its 5 bytes as the Content-Length. Changing the text breaks readHello() and
  // those expectations.
  router.handle("/hello", [](ReplyWriter& w, const Request&) { w.write("hello"); });
  // The reply names the method, the decoded path and the query as it came, with bars between them.
  // A test can therefore search the raw bytes for a marker such as "GET|/echo|second" and know
  // that this very request was answered, even where the replies cannot be parsed whole.
  router.handle("/echo", [](ReplyWriter& w, const Request& r) { w.write(r.method + "|" + r.path + "|" + r.rawQuery); });
  // n bytes of body, written step bytes at a time; with announce, that
  // Content-Length is set first.
  router.handle("/sized", [](ReplyWriter& w, const Request& r) {
    // Without a step, the whole body goes out in one write. The 1 used for n = 0 has no effect on
    // the body, since the loop below then does not run. A step given in the query must be above 0,
    // because the loop advances by it.
    const auto n = queryNumber(r, "n", 0);
    const auto step = queryNumber(r, "step", n == 0 ? 1 : n);
    // The announced length is passed on as text and not compared with n, so a test can promise
    // more than it writes (n=5, announce=10) or less (n=20, announce=10) and see how the server
    // deals with the difference.
    if (const auto announce = platform::QueryValue(r.rawQuery, "announce"); !announce.empty())
      w.header().set("Content-Length", announce);
    // The last piece is cut to what is left: n=5000 with step=3000 writes 3000 and then 2000
    // bytes, and n=2049 with step=500 writes four times 500 and then 49.
    for (std::uint64_t done = 0; done < n; done += step) w.write(std::string(std::min(step, n - done), 'b'));
  });
  router.handle("/file", [file](ReplyWriter& w, const Request& r) {
    const auto offset = queryNumber(r, "offset", 0);
    // The default count reaches from offset to the end of the file. A count from the query is not
    // checked against the file, which lets a test ask for 20 bytes where 10 are left.
    const auto count = queryNumber(r, "count", fileSize - offset);
    // Any value of "cl" announces count, not what the file can deliver. That is how a reply comes
    // to be shorter than its announced length when the range runs past the end.
    if (!platform::QueryValue(r.rawQuery, "cl").empty()) w.header().set("Content-Length", std::to_string(count));
    // The prefix is written before the file so that sendFile() meets bytes already held back and
    // has to put them out first, in order.
    if (const auto prefix = platform::QueryValue(r.rawQuery, "prefix"); !prefix.empty()) w.write(prefix);
    const auto sent = w.sendFile(file, offset, count);
    // The header marks a reply whose file part came out at another size than asked for. HEAD is
    // left out, so a differing count there adds nothing to the head that a test compares.
    if (sent != count && r.method != "HEAD") w.header().set("X-Short", "1");
  });
  router.handle("/bigfile", [bigFile](ReplyWriter& w, const Request& r) {
    w.sendFile(bigFile, 0, queryNumber(r, "count", bigFileSize));
  });
  router.handle("/inject", [](ReplyWriter& w, const Request&) {
    // Three attempts to get something odd into a head: a value with a line break that would begin
    // a field of its own, a value with blanks at its end, and a name with a blank in it.
    // HeaderValuesCannotStartLinesOfTheirOwn checks what becomes of each.
    w.header().set("X-Inject", "a\r\nSet-Cookie: evil");
    w.header().set("X-Trail", "v \t");
    w.header().set("Bad Name", "x");
    w.write("ok");
  });
  router.handle("/header", [](ReplyWriter& w, const Request& r) {
    // The value arrives percent-decoded, so "%0D%0A" in the query puts a real CR and LF into the
    // header value. This lets a test choose any byte, also those a request line could not carry
    // raw.
    w.header().set("X-Value", platform::QueryValue(r.rawQuery, "v"));
    w.write("ok");
  });
  router.handle("/late", [](ReplyWriter& w, const Request&) {
    // The one byte fits well within what the server holds back to work out a length, yet this
    // first write already settles the headers: the test wants the field set after it to be
    // missing.
    w.write("x");
    w.header().set("X-Late", "1");
  });
  // A status, then a body of n bytes ("body" unless n is given), which the
  // status may not allow.
  router.handle("/status", [](ReplyWriter& w, const Request& r) {
    // The status is set before the body is written, and the body is written whatever the status.
    // With 204 or 304 it is therefore the server, not this handler, that has to keep the bytes off
    // the wire.
    w.writeHeader(static_cast<int>(queryNumber(r, "code", 200)));
    const auto n = queryNumber(r, "n", 0);
    w.write(n ? std::string(n, 'b') : "body");
  });
  // n bytes of body, then the reply is given up.
  router.handle("/abort", [](ReplyWriter& w, const Request& r) {
    const auto n = queryNumber(r, "n", 0);
    // The size of n picks the case: 10 bytes are still held back when the reply is given up, so
    // nothing has gone out, while 3000 bytes have already forced the head and a first chunk onto
    // the wire.
    if (n) w.write(std::string(n, 'b'));
    w.abort();
    // A write after abort() has to vanish. The tests compare the exact bytes received, so this
    // text would show up at once.
    w.write("never sent");
  });
  // The brackets make an empty list visible as "[]" and show stray blanks or separators at either
  // end.
  router.handle("/if-none-match", [](ReplyWriter& w, const Request& r) { w.write("[" + r.ifNoneMatch + "]"); });
  router.handle("/throw", [](ReplyWriter& w, const Request&) {
    // The header is set first so that the reply has begun to take shape when the exception leaves
    // the handler. The test still expects no byte of it, not even a head.
    w.header().set("X-Before", "1");
    throw std::runtime_error("boom");
  });
  // The body it takes, whole, up to takeLimit bytes.
  router.handle("/take", [](ReplyWriter& w, const Request& r) { w.write(r.method + "[" + r.body + "]"); },
                {.bodyLimit = takeLimit});
  // What the connection told of the request beyond its line.
  const auto fields = [](ReplyWriter& w, const Request& r) {
    // Everything goes into one line, so a single comparison covers all fields, and an empty one
    // shows as nothing between "=" and "|". The user is optional and reads "none" when the
    // connection layer did not fill it in.
    w.write("host=" + r.host + "|origin=" + r.origin + "|site=" + r.secFetchSite +
            "|port=" + std::to_string(r.localPort) + "|user=" + (r.peerUser ? std::to_string(*r.peerUser) : "none") +
            "|body=" + r.body);
  };
  // The same handler serves two routes that differ in the peerUser option alone. A user seen on
  // the second and "none" on the first thus show that the peer is looked up just for a route that
  // asks.
  router.handle("/fields", fields);
  router.handle("/fields-of-peer", fields, {.peerUser = true});
  // "first", flushed, then "second" and what flush() returned ("|flushed"
  // or "|not flushed"), under the status code (200) and with the
  // Content-Length announce when given.
  router.handle("/flush", [](ReplyWriter& w, const Request& r) {
    if (const auto announce = platform::QueryValue(r.rawQuery, "announce"); !announce.empty())
      w.header().set("Content-Length", announce);
    // A code of 0 stands for none given, and the status is then left to the server. When given, it
    // must be set here, ahead of flush(), since that sends the head.
    if (const auto code = queryNumber(r, "code", 0)) w.writeHeader(static_cast<int>(code));
    w.write("first");
    const bool flushed = w.flush();
    // What flush() returned is sent as part of the body, as the client has no other way to see it.
    // The successful body is 5 bytes of "first" and 14 of "second|flushed", 19 in all, which is
    // the length the announcing test uses.
    w.write(flushed ? "second|flushed" : "second|not flushed");
  });
  // Flushed "open\n", then a line for each wait of peerClosed(wait ms):
  // "open" when it said the peer is there after waiting all of wait,
  // "early" when it said so sooner, until it says "closed" and ends.
  router.handle("/until-closed", [](ReplyWriter& w, const Request& r) {
    const std::chrono::milliseconds wait(queryNumber(r, "wait", 100));
    w.write("open\n");
    // Without a flush the "open" line would stay held back and the client could not tell that the
    // handler has begun to wait. If flushing fails there is no point in waiting for the peer.
    if (!w.flush()) return;
    for (;;) {
      const auto start = std::chrono::steady_clock::now();
      if (w.peerClosed(wait)) {
        // The line can still reach a client that ended just its sending side, which is how
        // PeerClosedSeesTheCloseAndWaitsOutBytesSentInstead reads it.
        w.write("closed\n");
        return;
      }
      // With wait=40, an answer of "still there" after 10 ms gives "early" and one after 40 ms or
      // more gives "open". A write that fails ends the handler, so the loop does not go on for a
      // connection that takes no more bytes.
      if (!w.write(std::chrono::steady_clock::now() - start < wait ? "early\n" : "open\n")) return;
    }
  });
  return router;
}

// The content goes in with one write, and a short one counts as failure, since a file of another
// size would make every expected length wrong. Writing leaves the descriptor's own position at the
// end, so the routes name the offset they want rather than rely on that position.
platform::UniqueFd makeTestFile() {
  platform::UniqueFd file(::memfd_create("http-server-test", MFD_CLOEXEC));
  const auto content = fileContent();
  if (!file || ::write(file.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    throw std::runtime_error("cannot make the test file");
  return file;
}

// Zeros, and no memory until read.
platform::UniqueFd makeBigTestFile() {
  platform::UniqueFd file(::memfd_create("http-server-test-big", MFD_CLOEXEC));
  if (!file || ::ftruncate(file.get(), static_cast<off_t>(bigFileSize)) != 0)
    throw std::runtime_error("cannot make the big test file");
  return file;
}

// Holds all that one server needs, and the order of the members matters. They are built in the
// order declared: first the files, then the router whose handlers use their descriptors, then the
// server that is given the router. Moving a member up or down would hand an unbuilt one to the
// next.
struct TestServer {
  // The extra headers go to the router after the server was built from it but before startServer()
  // begins to listen. No connection exists at that moment, so none can be answered from a
  // half-changed router.
  TestServer(const platform::ConnectionLimits& limits, const platform::Headers& own) : server(router, limits) {
    router.setOwnReplyHeaders(own);
  }
  platform::UniqueFd file = makeTestFile();
  platform::UniqueFd bigFile = makeBigTestFile();
  platform::Router router = makeTestRouter(file.get(), bigFile.get());
  platform::Server server;
  // Stays 0 until startServer() has a listening socket and stores the port the system chose.
  std::uint16_t port = 0;
};

// A server of its own, alive until the process ends: connection threads are
// detached and may still be finishing when a test returns.
// own: the headers of the replies the HTTP layer makes itself.
TestServer& startServer(const platform::ConnectionLimits& limits, const platform::Headers& own = {}) {
  // The object is never deleted, since the detached thread below and the connection threads go on
  // using it after the caller is done. A test that starts a server therefore leaves it running,
  // with its two files, until the process ends.
  auto* test = new TestServer(limits, own);
  // Port 0 lets the system pick a free one, so servers of several tests and of parallel runs do
  // not collide; the value returned is the port picked.
  const auto listening = test->server.listen("127.0.0.1:0");
  if (listening.err) throw std::runtime_error(listening.err.text);
  test->port = listening.value;
  // Listening comes before the thread starts. A client may connect as soon as this function
  // returns, even if run() has not begun to accept yet, because the system queues the connection
  // on the listening socket.
  std::thread([test] { test->server.run(); }).detach();
  return *test;
}

// The server most tests share, with the product's limits.
std::uint16_t serverPort() {
  // The server starts at the first call and later calls return the same port. Tests that count
  // connections or need other limits must start their own, as connections of earlier tests may
  // still be open on this one.
  static const std::uint16_t port = startServer({}).port;
  return port;
}

// Waits until what the server counts meets holds, or 10 s pass.
template <class Predicate>
bool waitForCounts(const platform::Server& server, Predicate holds) {
  // Polls every 2 ms, and the predicate is tried before the deadline is looked at, so a state that
  // already holds returns at once. A state shorter than the gap between two polls can be missed,
  // so callers should wait for states that last, such as a writer stalled for its whole time
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!holds(server.counts())) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// sendBuffer and receiveBuffer, when given, are set before connecting.
platform::UniqueFd connectToServer(std::uint16_t port = serverPort(), int receiveBuffer = 0, int sendBuffer = 0) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The size has to be in place before connect(), as TCP settles how its receive window is scaled
  // during the handshake. A small receive buffer makes the server's writes stall soon; 0 leaves
  // the system's own size.
  if (receiveBuffer) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (sendBuffer) ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect is reported as an empty descriptor. Callers test it or let the following send
  // fail, so no exception leaves a test from here.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd.reset();
  return fd;
}

// One send() may take just part of the bytes, so the rest is offered again until none is left; an
// empty text succeeds without a call. MSG_NOSIGNAL turns writing to a connection the server has
// closed into a plain false, where SIGPIPE would end the whole test process.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The end of the stream and a receive error both finish the reading and return what came before,
// so a reset looks like a close. There is no time limit: use it where the server is bound to
// close, and readUntilClosed() where that is the question.
std::string readToEnd(int fd) {
  std::string got;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return got;
    got.append(chunk, static_cast<std::size_t>(n));
  }
}

// What the server sends until it closes the connection; none when it has
// not closed it within timeout.
std::optional<std::string> readUntilClosed(int fd, std::chrono::milliseconds timeout) {
  // The deadline covers the whole read, not each wait, so a server that keeps sending small pieces
  // cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  char chunk[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    // Running out of time throws away what was received and returns none, which keeps "still open"
    // apart from "closed without sending", an empty string. Less than a whole millisecond left
    // counts as no time.
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return got;
    got.append(chunk, static_cast<std::size_t>(n));
  }
}

// Whether the server has sent anything on fd, or closed it, by now.
bool heardFrom(int fd) {
  pollfd readable{fd, POLLIN, 0};
  // With a timeout of 0, poll() looks once and returns. A false answer says nothing about what is
  // still to come, so the tests first wait for a server state from which a wrong reply or close
  // would have followed.
  return ::poll(&readable, 1, 0) > 0;
}

// Sends the requests and then ends the sending side, so the server answers
// what it takes and closes; returns everything it sent.
std::string exchangeOn(std::uint16_t port, std::string_view requests) {
  // All requests are sent before any reply is read. A long reply to an early request, with much
  // still to send behind it, could leave both sides waiting for the other, so callers put bulky
  // replies last or keep them small.
  const auto fd = connectToServer(port);
  if (!fd) {
    ADD_FAILURE() << "cannot connect";
    return {};
  }
  EXPECT_TRUE(sendAll(fd.get(), requests));
  ::shutdown(fd.get(), SHUT_WR);
  return readToEnd(fd.get());
}

std::string exchange(std::string_view requests) { return exchangeOn(serverPort(), requests); }

// One parsed reply, with the fields in the order they came and repeated ones kept, which lets
// tests compare order as well as content. An interim reply such as 100 Continue makes an entry of
// its own.
struct Reply {
  int status = 0;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool chunked = false;
  std::size_t chunks = 0;

  // Names are compared without regard to case and the first match wins. An absent field is none
  // and an empty one is an empty string, so a test can tell the two apart.
  [[nodiscard]] std::optional<std::string> field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (boost::beast::iequals(n, boost::beast::string_view(name.data(), name.size()))) return v;
    return std::nullopt;
  }
};

// Splits raw bytes into replies. heads[i] tells that reply i answers a HEAD
// request and so has no body.
std::vector<Reply> parseReplies(std::string_view raw, const std::vector<bool>& heads = {}) {
  std::vector<Reply> replies;
  while (!raw.empty()) {
    http::response_parser<http::string_body> parser;
    // An eager parser goes on into the body in the same call, where a plain one would stop after
    // the head. The body limit is lifted next, as some replies run to megabytes and the parser's
    // default should not decide whether they parse.
    parser.eager(true);
    parser.body_limit(boost::none);
    // A reply to HEAD may announce a length without sending a body. Unless told to skip it, the
    // parser would take the next reply's bytes for that body.
    if (replies.size() < heads.size() && heads[replies.size()]) parser.skip(true);
    Reply reply;
    // The parser keeps a reference to the callback, so it needs a named object that lives through
    // the parsing loop; a temporary passed directly would not do.
    auto onChunk = [&reply](std::uint64_t, boost::beast::string_view, boost::beast::error_code&) { ++reply.chunks; };
    parser.on_chunk_header(onChunk);
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      // The end of the bytes ends a body delimited by the close.
      if (raw.empty()) {
        // Telling the parser that the input has ended completes a body that runs until the close.
        // If a length or a last chunk is still owed, it sets an error instead, and the reply is
        // reported as broken below.
        parser.put_eof(ec);
        break;
      }
      const auto used = parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
      raw.remove_prefix(used);
      // Asking for more while taking nothing means that what is left cannot complete the current
      // element. As no more bytes will come, the end is declared here; going round again would
      // loop for ever on the same input.
      if (ec == http::error::need_more && used == 0) {
        parser.put_eof(ec);
        break;
      }
      // Needing more after some bytes were taken is ordinary progress, so the error is cleared.
      // Left in place, it would be mistaken for a failure after the loop if the loop ended next.
      if (ec == http::error::need_more) ec = {};
      if (ec) break;
    }
    // The replies parsed so far are returned along with the test failure, so a caller's check of
    // their number still runs on a sensible value.
    if (ec) {
      ADD_FAILURE() << "reply " << replies.size() << " does not parse: " << ec.message();
      return replies;
    }
    const auto& message = parser.get();
    reply.status = static_cast<int>(message.result_int());
    reply.version = message.version();
    for (const auto& f : message) reply.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    reply.body = message.body();
    reply.chunked = parser.chunked();
    replies.push_back(std::move(reply));
  }
  return replies;
}

// The head of the first reply in raw, whatever follows it.
Reply firstHead(std::string_view raw) {
  // This parser is not eager and its error is ignored, because a reply cut short may be faulty
  // after its head. Whether the head is complete decides; the body, version and chunk fields of
  // the result keep their defaults.
  http::response_parser<http::string_body> parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
  Reply reply;
  if (!parser.is_header_done()) {
    ADD_FAILURE() << "no reply head in: " << raw;
    return reply;
  }
  reply.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) reply.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return reply;
}

// extra goes between the Host line and the blank line that ends the head, so it must consist of
// whole lines with their CRLF, as in "Connection: close\r\n". A missing line end would run into
// the blank line and leave the head open.
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

std::string withHost(std::string_view host) { return "GET /hello HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n"; }

// Checks how the end of a body is marked. Up to 2048 bytes are held back, so a body that ends
// within them gets its length even without announcing one. The 2049th byte forces the head out
// before the end is known: HTTP/1.1 then uses chunks, and HTTP/1.0, which has none, ends the body
// with the connection.
TEST(HttpServer, BodyFraming) {
  static const struct {
    std::string_view name;
    std::string request;
    std::size_t bodySize;
    std::optional<std::string_view> length;  // the Content-Length wanted; none for none
    bool chunked;
    int fileOffset = -1;  // where the body starts in the file, for file replies
  } cases[] = {
      {"small body gets its length", get("/hello"), 5, "5", false},
      {"empty body gets length 0", get("/sized?n=0"), 0, "0", false},
      {"2048 bytes held back get their length", get("/sized?n=2048&step=500"), 2048, "2048", false},
      {"2049 bytes go chunked", get("/sized?n=2049&step=500"), 2049, std::nullopt, true},
      {"5000 bytes in one write go chunked", get("/sized?n=5000"), 5000, std::nullopt, true},
      {"announced length is kept", get("/sized?n=5000&announce=5000"), 5000, "5000", false},
      {"bytes past the announced length are dropped", get("/sized?n=20&step=7&announce=10"), 10, "10", false},
      {"HTTP/1.0 small body gets its length", "GET /hello HTTP/1.0\r\n\r\n", 5, "5", false},
      {"HTTP/1.0 long body ends by close", "GET /sized?n=5000 HTTP/1.0\r\n\r\n", 5000, std::nullopt, false},
      {"file with its length", get("/file?cl=1"), fileSize, "100000", false, 0},
      {"file without length goes chunked", get("/file"), fileSize, std::nullopt, true, 0},
      {"held bytes before a file", get("/file?prefix=abc&count=10"), 13, std::nullopt, true},
      {"HTTP/1.0 file range with its length", "GET /file?cl=1&count=10 HTTP/1.0\r\n\r\n", 10, "10", false, 0},
      {"file range", get("/file?cl=1&offset=10&count=100"), 100, "100", false, 10},
      {"HTTP/1.0 file ends by close", "GET /file HTTP/1.0\r\n\r\n", fileSize, std::nullopt, false, 0},
      {"no body for 204", get("/status?code=204"), 0, std::nullopt, false},
      {"no body for 304", get("/status?code=304"), 0, std::nullopt, false},
      {"no chunks for 304, whatever its handler writes", get("/status?code=304&n=5000"), 0, std::nullopt, false},
      {"HTTP/1.0 304 has no body either", "GET /status?code=304&n=5000 HTTP/1.0\r\n\r\n", 0, std::nullopt, false},
      {"error status keeps its body", get("/status?code=500"), 4, "4", false},
  };
  const auto file = fileContent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto replies = parseReplies(exchange(c.request));
    ASSERT_EQ(replies.size(), 1u);
    const auto& r = replies[0];
    EXPECT_EQ(r.body.size(), c.bodySize);
    // An expected none matters as much as a value: it makes sure a chunked reply, or one ended by
    // the close, does not also claim a length.
    EXPECT_EQ(r.field("Content-Length"), c.length ? std::optional<std::string>(*c.length) : std::nullopt);
    EXPECT_EQ(r.chunked, c.chunked);
    EXPECT_EQ(r.field("X-Short"), std::nullopt);
    // Only cases with an offset are compared with the file. For offset 10 and a size of 100 these
    // are bytes 10 to 109; the case with a prefix keeps -1, as its 13 bytes are "abc" and then 10
    // of the file.
    if (c.fileOffset >= 0) {
      EXPECT_EQ(r.body, file.substr(static_cast<std::size_t>(c.fileOffset), c.bodySize));
    }
  }
}

// Five million bytes written at once may arrive in two chunks at most, which leaves room for one
// with the data and the empty one that ends the body. Splitting the write into buffer-sized chunks
// would fail here.
TEST(HttpServer, LargeWritesGoOutInLargeChunks) {
  const auto replies = parseReplies(exchange(get("/sized?n=5000000")));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].chunked);
  EXPECT_EQ(replies[0].body.size(), 5000000u);
  EXPECT_LE(replies[0].chunks, 2u);
}

TEST(HttpServer, ChunksOnTheWire) {
  // Cuts the head off at the first blank line and returns the rest untouched. The chunk sizes are
  // then compared as sent, which a parser would hide.
  const auto body = [](const std::string& raw) {
    const auto end = raw.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
  };
  // Each write is a chunk, sized in lower-case hexadecimal; the last one is empty.
  EXPECT_EQ(body(exchange(get("/sized?n=5000&step=3000"))),
            "bb8\r\n" + std::string(3000, 'b') + "\r\n7d0\r\n" + std::string(2000, 'b') + "\r\n0\r\n\r\n");
  // Held bytes go first as a chunk of their own, then the file's range as one.
  EXPECT_EQ(body(exchange(get("/file?prefix=abc&count=26"))),
            "3\r\nabc\r\n1a\r\n" + fileContent().substr(0, 26) + "\r\n0\r\n\r\n");
}

// Sends two requests in one go and looks for the answer to the second. Where a reply falls short
// of its announced length or chunk size, the connection has to end: the client would otherwise
// read the next reply as the missing bytes.
TEST(HttpServer, ConnectionReuse) {
  // The second request is answered only when the first left the connection open.
  static const struct {
    std::string_view name;
    std::string first;
    std::size_t replies;
    std::optional<std::string_view> connection;  // the first reply's "Connection"
  } cases[] = {
      {"HTTP/1.1 keeps it by default", get("/hello"), 2, std::nullopt},
      {"HTTP/1.1 with Connection: close", get("/hello", "Connection: close\r\n"), 1, "close"},
      {"HTTP/1.0 closes by default", "GET /hello HTTP/1.0\r\n\r\n", 1, std::nullopt},
      {"HTTP/1.0 with keep-alive", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 2, "keep-alive"},
      {"HTTP/1.0 long body closes", "GET /sized?n=5000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 1, std::nullopt},
      {"fewer bytes than announced close", get("/sized?n=5&announce=10"), 1, std::nullopt},
      {"file shorter than announced closes", get("/file?cl=1&offset=99990&count=20"), 1, std::nullopt},
      {"chunked file shorter than its chunk closes", get("/file?offset=99990&count=20"), 1, std::nullopt},
      {"OPTIONS * keeps it", "OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n", 2, std::nullopt},
      // Only a reply without body bytes after its head leaves the next
      // reply readable.
      {"304 keeps it", get("/status?code=304&n=5000"), 2, std::nullopt},
      {"body left unread after Expect closes",
       "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", 1, "close"},
      // RFC 9112 section 6.1: a transfer coding in HTTP/1.0 is faulty framing.
      {"HTTP/1.0 chunked closes",
       "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = exchange(c.first + get("/echo?second"));
    // The marker is searched in the raw bytes so that the check also works for first replies that
    // cannot be parsed to their end, such as the file range with 10 of its 20 bytes.
    EXPECT_EQ(raw.find("GET|/echo|second") != std::string::npos, c.replies == 2);
    // A first reply cut short cannot be parsed whole; its head still can.
    if (c.replies == 2) {
      EXPECT_EQ(parseReplies(raw).size(), 2u);
    }
    EXPECT_EQ(firstHead(raw).field("Connection"), c.connection ? std::optional<std::string>(*c.connection) : std::nullopt);
  }
}

// Mixes a reply with a length, a chunked one and one without a body on a single connection. The
// fourth entry of the list tells the parser about the HEAD request; if any reply had a byte too
// many or too few, those after it would not parse.
TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  const auto replies = parseReplies(exchange(get("/echo?n=1") + get("/sized?n=5000") + get("/echo?n=3") +
                                             "HEAD /hello HTTP/1.1\r\nHost: test\r\n\r\n" + get("/echo?n=5")),
                                    {false, false, false, true, false});
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0].body, "GET|/echo|n=1");
  EXPECT_EQ(replies[1].body, std::string(5000, 'b'));
  EXPECT_EQ(replies[2].body, "GET|/echo|n=3");
  EXPECT_EQ(replies[3].body, "");
  EXPECT_EQ(replies[4].body, "GET|/echo|n=5");
}

// HEAD must show the length GET would have, where the server knows it: 5 for "/hello", or 19 for
// the not-found text with its line feed. For 5000 bytes without an announcement it is unknown, and
// the head then names neither a length nor a coding.
TEST(HttpServer, HeadRepliesCarryHeadersButNoBody) {
  static const struct {
    std::string_view target;
    std::optional<std::string_view> length;
  } cases[] = {
      {"/hello", "5"},
      {"/sized?n=5000", std::nullopt},
      {"/sized?n=5000&announce=5000", "5000"},
      {"/file?cl=1", "100000"},
      {"/nope", "19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string head = "HEAD " + std::string(c.target) + " HTTP/1.1\r\nHost: test\r\n\r\n";
    // The GET after it is parsed right only if no body bytes came in between.
    const auto replies = parseReplies(exchange(head + get("/hello")), {true, false});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].field("Content-Length"), c.length ? std::optional<std::string>(*c.length) : std::nullopt);
    EXPECT_EQ(replies[0].field("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(replies[1].body, "hello");
  }
}

// Routes match the whole path: neither a slash nor a letter added to "/hello" reaches its handler.
// The reply is compared field by field, as clients may depend on the exact text and type.
TEST(HttpServer, UnroutedPathsGetThePlainNotFoundReply) {
  for (const std::string_view target : {"/nope", "/hello/", "/hellos", "/debug/pprof/", "/debug/pprof/cmdline"}) {
    SCOPED_TRACE(target);
    const auto replies = parseReplies(exchange(get(target)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 404);
    EXPECT_EQ(replies[0].field("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(replies[0].field("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(replies[0].body, "404 page not found\n");
  }
}

// The path is decoded, its slashes merged and dot segments resolved, and if that changes its shape
// the client is sent to the result. This comes before routing, as "/font/list" is redirected to
// without having a route. An escape alone causes no redirect: "/%65cho" goes straight to "/echo".
// The query travels along unchanged, and "&" becomes "&amp;" in the HTML body alone.
TEST(HttpServer, PathsAreDecodedAndUncleanOnesRedirected) {
  static const struct {
    std::string_view name;
    std::string request;
    int status;
    std::optional<std::string_view> location;
    std::string_view body;
  } cases[] = {
      {"merged slashes, query kept", get("/font//list?t=1&r=a+b"), 301, "/font/list?t=1&r=a+b",
       "<a href=\"/font/list?t=1&amp;r=a+b\">Moved Permanently</a>.\n\n"},
      {"dot segments", get("/a/../hello"), 301, "/hello", "<a href=\"/hello\">Moved Permanently</a>.\n\n"},
      {"escaped dot segments", get("/x/%2E%2E/hello"), 301, "/hello", "<a href=\"/hello\">Moved Permanently</a>.\n\n"},
      {"trailing slash kept", get("/echo//?q"), 301, "/echo/?q", "<a href=\"/echo/?q\">Moved Permanently</a>.\n\n"},
      {"location re-escaped", get("/a%20b//%41"), 301, "/a%20b/A", "<a href=\"/a%20b/A\">Moved Permanently</a>.\n\n"},
      {"no body but for GET", "POST //hello HTTP/1.1\r\nHost: test\r\n\r\n", 301, "/hello", ""},
      {"escaped path reaches its route", get("/%65cho?x=%41+b"), 200, std::nullopt, "GET|/echo|x=%41+b"},
      {"absolute form takes the path", "GET http://test/echo?a HTTP/1.1\r\nHost: test\r\n\r\n", 200, std::nullopt,
       "GET|/echo|a"},
      {"absolute form redirects too", "GET http://test//echo HTTP/1.1\r\nHost: test\r\n\r\n", 301, "/echo",
       "<a href=\"/echo\">Moved Permanently</a>.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto replies = parseReplies(exchange(c.request));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, c.status);
    EXPECT_EQ(replies[0].field("Location"), c.location ? std::optional<std::string>(*c.location) : std::nullopt);
    EXPECT_EQ(replies[0].body, c.body);
  }
}

// "BREW" stands for methods no library knows by name. The handler must get the method's text as
// sent, which the echoed body shows.
TEST(HttpServer, AnyMethodReachesTheHandler) {
  for (const std::string_view method : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "BREW"}) {
    const auto replies = parseReplies(exchange(std::string(method) + " /echo HTTP/1.1\r\nHost: test\r\n\r\n"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, std::string(method) + "|/echo|");
  }
}

// RFC 9110 section 5.3: the field lines of a list field are one list.
TEST(HttpServer, IfNoneMatchFieldsReachTheHandlerAsOneList) {
  // Non-empty lines are joined with a comma and a blank in the order sent, and empty ones are left
  // out. This differs from Origin, where an empty line still takes its place in the list, as
  // TheRequestsOwnFieldsReachTheHandler shows.
  static const struct {
    std::string_view name;
    std::string fields;
    std::string_view seen;
  } cases[] = {
      {"none", "", "[]"},
      {"one", "If-None-Match: \"a\", W/\"b\"\r\n", R"(["a", W/"b"])"},
      {"two, names in any case", "If-None-Match: \"a\"\r\nif-none-match: *\r\n", R"(["a", *])"},
      {"an empty one adds nothing", "If-None-Match:\r\nIf-None-Match: \"a\"\r\n", R"(["a"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto replies = parseReplies(exchange(get("/if-none-match", c.fields)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, c.seen);
  }
}

// "*" names no path, so no route is involved: OPTIONS gets an empty 200 from the HTTP layer. With
// another method the target is an error, and the request sent behind it must stay unanswered.
TEST(HttpServer, AsteriskTarget) {
  const auto options = parseReplies(exchange("OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n"));
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].status, 200);
  EXPECT_EQ(options[0].field("Content-Length"), "0");
  EXPECT_EQ(options[0].body, "");

  const auto other = parseReplies(exchange("GET * HTTP/1.1\r\nHost: test\r\n\r\n" + get("/hello")));
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].status, 400);
}

// After a faulty request the server cannot trust where the next one starts, so it answers once and
// closes. Some cases combine two faults to pin down which status wins: an unknown coding alone
// gives 501, but together with a Content-Length it gives 400, as the framing itself is then in
// doubt.
TEST(HttpServer, RefusedRequestsEndTheConnection) {
  static const struct {
    std::string_view name;
    std::string request;
    int status;
  } cases[] = {
      {"HTTP/1.1 without Host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"two Host headers", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Host headers in HTTP/1.0", "GET /hello HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"unknown transfer coding", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"coding list", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"length and coding", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"coding and length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"malformed request line", "GARBAGE\r\n\r\n", 400},
      {"malformed header line", "GET /hello HTTP/1.1\r\nHost: a\r\nNo colon here\r\n\r\n", 400},
      {"malformed escape in the path", get("/hel%zzlo"), 400},
      {"relative target", "GET hello HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"unknown expectation", get("/hello", "Expect: magic\r\n"), 417},
      {"other major version", "GET /hello HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"other minor version", "GET /hello HTTP/1.2\r\nHost: a\r\n\r\n", 505},
      // A line of the head ends in CRLF; anything else is malformed, never
      // of an unknown version.
      {"bare line feed ending the request line", "GET /hello HTTP/1.1\nHost: a\r\n\r\n", 400},
      {"bare carriage return in the request line", "GET /hello HTTP/1.1\rHost: a\r\n\r\n", 400},
      {"blank after the version", "GET /hello HTTP/1.1 \r\nHost: a\r\n\r\n", 400},
      {"blank in the target", "GET /hel lo HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      // RFC 9110 section 7.2: host [ ":" port ], the host as RFC 3986 has it.
      {"Host with a blank and a slash", withHost("a b/c"), 400},
      {"Host with a user", withHost("user@a"), 400},
      {"Host with a port not a number", withHost("a:8o"), 400},
      {"Host with two ports", withHost("a:1:2"), 400},
      {"Host with a broken escape", withHost("a%2"), 400},
      {"Host literal not closed", withHost("[::1"), 400},
      {"Host literal not an address", withHost("[a::b::c]"), 400},
      {"Host literal with a zone", withHost("[fe80::1%25eth0]"), 400},
      {"Host with bytes after the literal", withHost("[::1]x"), 400},
      {"HTTP/1.0 with a malformed Host", "GET /hello HTTP/1.0\r\nHost: a b\r\n\r\n", 400},
      // The parser bounds no chunk line; the read buffer does.
      {"chunk line longer than the read buffer",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(2u << 20, 'e'), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid request follows each faulty one at once. Its marker must be missing from the raw
    // bytes, which would also reveal an answer that the parser had taken for part of the first
    // reply.
    const auto raw = exchange(c.request + get("/echo?after"));
    const auto replies = parseReplies(raw);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, c.status);
    EXPECT_EQ(raw.find("GET|/echo|after"), std::string::npos);
  }
}

TEST(HttpServer, HeaderBlockLimit) {
  // The limit is 1048576 + 4096 = 1052672 bytes. The request around the big value takes 44 bytes,
  // so the first one, at limit - 200 + 44, stays 156 bytes below; in the second the value alone is
  // already one byte over.
  constexpr std::size_t limit = (1u << 20) + 4096;
  const auto withHeader = [](std::size_t size) { return get("/hello", "X-Big: " + std::string(size, 'h') + "\r\n"); };

  const auto under = parseReplies(exchange(withHeader(limit - 200)));
  ASSERT_EQ(under.size(), 1u);
  EXPECT_EQ(under[0].status, 200);

  const auto over = parseReplies(exchange(withHeader(limit + 1) + get("/hello")));
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].status, 431);
}

// The replies the HTTP layer makes itself carry the router's own headers,
// first, and are otherwise what a router without them gets: the same
// status, the same body, the same fields in the same order.
TEST(HttpServer, ItsOwnRepliesCarryTheRoutersHeaders) {
  using namespace std::chrono_literals;
  platform::ConnectionLimits limits;
  // Short, because one case waits for it to run out on both servers, but long enough that the
  // other requests arrive well within it.
  limits.headTimeout = 1500ms;
  platform::Headers own;
  own.set("Access-Control-Allow-Origin", "*");
  own.set("X-Own", "a, b");
  // Two servers that differ in nothing but the router's own headers. Every expected reply is taken
  // from the plain one, so the test needs no copy of the fields the HTTP layer sends.
  static const std::uint16_t plainPort = startServer(limits).port;
  static const std::uint16_t ownPort = startServer(limits, own).port;
  static const struct {
    std::string_view name;
    std::string request;
    int status;
    bool head = false;
    bool waits = false;  // for the head timeout: the request never ends
  } cases[] = {
      {"unrouted path", get("/nope"), 404},
      {"unrouted path, HEAD", "HEAD /nope HTTP/1.1\r\nHost: a\r\n\r\n", 404, true},
      {"unclean path", get("/a/../hello?q=1"), 301},
      {"unclean path, HEAD", "HEAD //hello HTTP/1.1\r\nHost: a\r\n\r\n", 301, true},
      {"unclean path, POST", "POST //hello HTTP/1.0\r\n\r\n", 301},
      {"asterisk but for OPTIONS", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"without Host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"malformed request line", "GARBAGE\r\n\r\n", 400},
      {"malformed escape in the path", get("/hel%zzlo"), 400},
      {"malformed body", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400},
      {"refused in HTTP/1.0, HEAD", "HEAD /hello HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
      {"head not whole in time", "GET /hello HTTP/1.1\r\nHost: a\r\n", 408, false, true},
      {"unknown expectation", get("/hello", "Expect: magic\r\n"), 417},
      {"head over its limit", get("/hello", "X-Big: " + std::string((1u << 20) + 4097, 'h') + "\r\n"), 431},
      {"unknown transfer coding", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"other version", "GET /hello HTTP/1.2\r\nHost: a\r\n\r\n", 505},
  };
  const auto answer = [](const auto& c, std::uint16_t port) {
    // The timeout case cannot go through exchangeOn(), since ending the sending side would tell
    // the server that the head will never be completed. Here the connection stays open both ways
    // and the server has to give up by itself.
    if (!c.waits) return parseReplies(exchangeOn(port, c.request), {c.head});
    const auto fd = connectToServer(port);
    EXPECT_TRUE(sendAll(fd.get(), c.request));
    // Should the server not close in time, the empty text yields no replies, and the checks on
    // their number fail rather than a read that hangs.
    return parseReplies(readUntilClosed(fd.get(), 30s).value_or(""));
  };
  // The two servers are asked one after the other, and the second may tick over in between, so
  // Date is taken out before the fields are compared.
  const auto withoutDate = [](std::vector<std::pair<std::string, std::string>> fields) {
    std::erase_if(fields, [](const auto& f) { return boost::beast::iequals(f.first, "Date"); });
    return fields;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain = answer(c, plainPort);
    const auto owned = answer(c, ownPort);
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(plain[0].status, c.status);
    EXPECT_EQ(owned[0].status, c.status);
    EXPECT_EQ(owned[0].version, plain[0].version);
    EXPECT_EQ(owned[0].body, plain[0].body);
    EXPECT_EQ(plain[0].field("X-Own"), std::nullopt);
    // Guards the two lines below and the iterator moved by 2, which need at least that many
    // fields.
    ASSERT_GE(owned[0].fields.size(), 2u);
    EXPECT_EQ(owned[0].fields[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
    EXPECT_EQ(owned[0].fields[1], (std::pair<std::string, std::string>{"X-Own", "a, b"}));
    // With the two added fields removed from the front, the rest must equal the plain reply in
    // order and content, so an own header cannot replace or move a field.
    EXPECT_EQ(withoutDate({owned[0].fields.begin() + 2, owned[0].fields.end()}), withoutDate(plain[0].fields));
  }
  // What handlers send is theirs alone, and so is the answer to OPTIONS *.
  for (const std::string& request :
       {get("/hello"), get("/status?code=500"), std::string("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n")}) {
    // The 500 among these requests shows that the status plays no part: what counts is that a
    // handler wrote the reply.
    SCOPED_TRACE(request);
    const auto owned = parseReplies(exchangeOn(ownPort, request));
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0].field("X-Own"), std::nullopt);
  }
}

TEST(HttpServer, RequestBodiesAreDiscardedNotRead) {
  // The body is itself a complete request. If the server failed to skip exactly its bytes, it
  // would answer "smuggled" as a request and there would be three replies in place of two.
  const std::string smuggled = get("/echo?smuggled");
  const struct {
    std::string_view name;
    std::string request;
  } cases[] = {
      {"with a length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(smuggled.size()) +
                            "\r\n\r\n" + smuggled},
      {"in chunks", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        [&] {
                          char size[16];
                          // A chunk's size line is hexadecimal, and %zx prints a std::size_t that
                          // way without padding.
                          std::snprintf(size, sizeof size, "%zx", smuggled.size());
                          return std::string(size);
                        }() +
                        "\r\n" + smuggled + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto replies = parseReplies(exchange(c.request + get("/echo?next")));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].body, "POST|/echo|");
    EXPECT_EQ(replies[1].body, "GET|/echo|next");
  }
}

TEST(HttpServer, BodyPastTheBoundClosesAfterTheReply) {
  // The request inside the body, past the bound, must never be answered.
  const std::string body = std::string(2u << 20, 'x') + get("/echo?smuggled");
  // The body is 2 MiB of filler and then a request, all covered by the Content-Length. Skipping
  // has a bound, and a connection whose body was not skipped to its end has no known start for a
  // next request, so it cannot be kept.
  const auto raw = exchange("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body + get("/echo?next"));
  const auto replies = parseReplies(raw);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, "POST|/echo|");
  // The field tells the client that whatever it sent behind this request was not processed and may
  // have to go out again on a new connection.
  EXPECT_EQ(replies[0].field("Connection"), "close");
}

// The length is taken from the body itself, so the two agree. As in get(), extra consists of whole
// lines with their CRLF.
std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// The chunks in order, then the last chunk without a trailer.
std::string chunkedPost(std::string_view target, const std::vector<std::string>& chunks) {
  // No chunk in the list may be empty: its size line would be "0", which ends the body, and the
  // chunks after it would be read as something else. "lo wor", for example, goes out as "6", a
  // line break, the 6 bytes and another line break.
  std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& chunk : chunks) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", chunk.size());
    request += size + ("\r\n" + chunk + "\r\n");
  }
  return request + "0\r\n\r\n";
}

TEST(HttpServer, ARouteThatTakesABodyGetsItWhole) {
  const std::string smuggled = get("/echo?smuggled");
  // The inner request must fit the limit, or the case that uses it would get 413 and say nothing
  // about bodies being kept apart from requests. It has 43 bytes now, against 64.
  ASSERT_LE(smuggled.size(), takeLimit);
  // One body of exactly 64 bytes and one of 65 mark both sides of the limit. In chunks the 65th
  // byte comes in a chunk of its own, so the sizes have to be added up to notice it.
  const std::string full(takeLimit, 'x');
  const std::string over(takeLimit + 1, 'x');
  const struct {
    std::string_view name;
    std::string request;
    std::vector<int> statuses;  // of every reply, in order
    std::string taken;          // what the first 200 carries
    bool next;                  // the request after it is answered
  } cases[] = {
      {"with a length", post("/take", "hello"), {200, 200}, "POST[hello]", true},
      {"in chunks", chunkedPost("/take", {"hel", "lo wor", "ld"}), {200, 200}, "POST[hello world]", true},
      {"chunks with extensions and a trailer",
       "POST /take HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
       {200, 200}, "POST[hello]", true},
      {"without a body", get("/take"), {200, 200}, "GET[]", true},
      {"with a length of 0", post("/take", ""), {200, 200}, "POST[]", true},
      {"exactly the limit", post("/take", full), {200, 200}, "POST[" + full + "]", true},
      {"exactly the limit in chunks", chunkedPost("/take", {full.substr(0, 40), full.substr(40)}), {200, 200},
       "POST[" + full + "]", true},
      {"a request inside the body is body", post("/take", smuggled), {200, 200}, "POST[" + smuggled + "]", true},
      {"a length past the limit", post("/take", over), {413}, "", false},
      {"chunks past the limit", chunkedPost("/take", {full, "x"}), {413}, "", false},
      {"a length past the limit, awaiting 100 Continue", post("/take", over, "Expect: 100-continue\r\n"), {413}, "",
       false},
      {"100 Continue before a body within the limit", post("/take", "hello", "Expect: 100-continue\r\n"),
       {100, 200, 200}, "POST[hello]", true},
      {"malformed chunks", "POST /take HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", {400}, "",
       false},
      {"HTTP/1.0 with a length", "POST /take HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", {200}, "POST[hello]", false},
      {"HTTP/1.0 kept alive", "POST /take HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello",
       {200, 200}, "POST[hello]", true},
      // RFC 9110 section 10.1.1: an HTTP/1.0 client gets no 100 Continue.
      {"HTTP/1.0 awaiting 100 Continue", "POST /take HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
       {200}, "POST[hello]", false},
      {"HTTP/1.0 in chunks", "POST /take HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {400},
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = exchange(c.request + get("/echo?next"));
    const auto replies = parseReplies(raw);
    std::vector<int> statuses;
    // Interim replies are in this list too. It thus shows that 100 Continue comes before the final
    // reply when the body is wanted, and does not come at all when the body is refused or the
    // client speaks HTTP/1.0.
    for (const auto& r : replies) statuses.push_back(r.status);
    EXPECT_EQ(statuses, c.statuses);
    // Looks for the first 200 because a 100 may stand before it; a refused request has none, and
    // the expected text is then empty.
    const auto taken = std::find_if(replies.begin(), replies.end(), [](const Reply& r) { return r.status == 200; });
    EXPECT_EQ(taken == replies.end() ? "" : taken->body, c.taken);
    EXPECT_EQ(raw.find("GET|/echo|next") != std::string::npos, c.next);
    EXPECT_EQ(raw.find("GET|/echo|smuggled"), std::string::npos);
  }
}

// A body announced or arriving past the limit is refused as soon as that is
// known, not after the rest has come (which never does here) or the head's
// time has run out.
TEST(HttpServer, ABodyPastTheLimitIsRefusedWithoutWaitingForTheRest) {
  using namespace std::chrono_literals;
  // Both bodies stay unfinished. The first gives itself away by its Content-Length, 1000000
  // against a limit of 64. The second announces a chunk of hexadecimal 1000, 4096 bytes, and sends
  // 65 of them.
  const struct {
    std::string_view name;
    std::string start;
  } cases[] = {
      {"announced", "POST /take HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n" + std::string(10, 'x')},
      {"in a chunk", "POST /take HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
                         std::string(takeLimit + 1, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fd = connectToServer();
    // The sending side is left open, so the server cannot take an end of input as its cue and has
    // to refuse on what it has seen so far.
    ASSERT_TRUE(sendAll(fd.get(), c.start));
    const auto replies = parseReplies(readUntilClosed(fd.get(), 60s).value_or(""));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 413);
    EXPECT_EQ(replies[0].field("Connection"), "close");
  }
}

// The limit belongs to the route: 1000 bytes sent to "/echo" are dropped and the connection goes
// on, though "/take" would refuse them. As the requests come in one go, each body must be consumed
// to its exact end or the next reply would be wrong.
TEST(HttpServer, RoutesThatTakeBodiesAndRoutesThatDropThemShareAConnection) {
  const auto replies = parseReplies(exchange(post("/take", "one") + post("/echo", std::string(1000, 'x')) +
                                             chunkedPost("/take", {"t", "wo"}) + get("/hello") +
                                             chunkedPost("/echo", {std::string(100, 'x')}) + post("/take", "three")));
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0].body, "POST[one]");
  EXPECT_EQ(replies[1].body, "POST|/echo|");
  EXPECT_EQ(replies[2].body, "POST[two]");
  EXPECT_EQ(replies[3].body, "hello");
  EXPECT_EQ(replies[4].body, "POST|/echo|");
  EXPECT_EQ(replies[5].body, "POST[three]");
}

TEST(HttpServer, TheRequestsOwnFieldsReachTheHandler) {
  // The handler reports the port the connection came in on, which is the port the shared server
  // listens on.
  const std::string port = std::to_string(serverPort());
  // Client and server are the same process here, so the user the server finds at the other end is
  // the test's own.
  const std::string uid = std::to_string(::getuid());
  const auto seen = [&](std::string_view host, std::string_view origin, std::string_view site, std::string_view user,
                        std::string_view body = "") {
    return "host=" + std::string(host) + "|origin=" + std::string(origin) + "|site=" + std::string(site) +
           "|port=" + port + "|user=" + std::string(user) + "|body=" + std::string(body);
  };
  const struct {
    std::string_view name;
    std::string request;
    std::string seen;
  } cases[] = {
      {"none of them", get("/fields"), seen("test", "", "", "none")},
      {"Host without its blanks", "GET /fields HTTP/1.1\r\nHost: \t 127.0.0.1:31248 \t\r\n\r\n",
       seen("127.0.0.1:31248", "", "", "none")},
      {"HTTP/1.0 without Host", "GET /fields HTTP/1.0\r\n\r\n", seen("", "", "", "none")},
      {"an Origin", get("/fields", "Origin: https://app.example\r\n"), seen("test", "https://app.example", "", "none")},
      {"an opaque Origin", get("/fields", "Origin: null\r\n"), seen("test", "null", "", "none")},
      {"two Origins are one list", get("/fields", "Origin: https://a.example\r\norigin: https://b.example\r\n"),
       seen("test", "https://a.example, https://b.example", "", "none")},
      {"an empty Origin still counts", get("/fields", "Origin:\r\nOrigin: https://a.example\r\n"),
       seen("test", ", https://a.example", "", "none")},
      {"Sec-Fetch-Site", get("/fields", "Sec-Fetch-Site: same-origin\r\n"), seen("test", "", "same-origin", "none")},
      {"Sec-Fetch-Site named in any case", get("/fields", "sEC-fETCH-sITE: cross-site\r\n"),
       seen("test", "", "cross-site", "none")},
      {"two Sec-Fetch-Sites are one list",
       get("/fields", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n"),
       seen("test", "", "same-origin, cross-site", "none")},
      {"names like Sec-Fetch-Site are others",
       get("/fields", "Sec-Fetch-Sites: same-origin\r\nSec-Fetch-Mode: cors\r\nX-Sec-Fetch-Site: same-origin\r\n"),
       seen("test", "", "", "none")},
      {"a route that takes no body gets none", post("/fields", "hello"), seen("test", "", "", "none")},
      {"the peer's user for a route that asks", get("/fields-of-peer"), seen("test", "", "", uid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto replies = parseReplies(exchange(c.request));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, c.seen);
  }
}

TEST(HttpServer, FieldsOver64KiBGoOutWhole) {
  // The Location of a redirect repeats the request's path, which may be far
  // longer than 64 KiB within the header block limit.
  const std::string path(70000, 'a');
  // The doubled slash makes the path unclean and so brings about the redirect. The reply is
  // searched as raw text, because the parser in parseReplies() keeps its default limit on the size
  // of a head, far below 70000 bytes.
  const auto raw = exchange(get("//" + path));
  // Searching backwards from position 0 can match at the very start alone, so this checks a
  // prefix.
  EXPECT_EQ(raw.rfind("HTTP/1.1 301 ", 0), 0u) << raw.substr(0, 100);
  EXPECT_NE(raw.find("\r\nLocation: /" + path + "\r\n"), std::string::npos);
}

TEST(HttpServer, HeaderValuesCannotStartLinesOfTheirOwn) {
  const auto raw = exchange(get("/inject"));
  // CR and LF each become one blank, hence the two blanks after "a". What would have been a field
  // of its own stays inside the value.
  EXPECT_NE(raw.find("\r\nX-Inject: a  Set-Cookie: evil\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nX-Trail: v\r\n"), std::string::npos) << raw;
  const auto replies = parseReplies(raw);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].field("Set-Cookie"), std::nullopt);
  // A name that is not valid is not repaired as values are: the whole field is dropped, and the
  // reply otherwise goes out as usual.
  EXPECT_EQ(replies[0].field("Bad Name"), std::nullopt);
  EXPECT_EQ(replies[0].body, "ok");
}

TEST(HttpServer, HeaderValuesCarryNoControlBytes) {
  // Every byte below 0x20 and 0x7F goes out as a blank; blanks at either
  // end are dropped.
  static const struct {
    std::string_view name;
    std::string_view escaped;  // the value, percent-encoded in the query
    std::string_view wire;
  } cases[] = {
      {"line breaks", "a%0D%0AX-B:%20c", "a  X-B: c"},
      {"NUL, SOH, ESC and DEL", "a%00b%01c%1Bd%7Fe", "a b c d e"},
      {"tab inside", "a%09b", "a b"},
      {"blanks and controls at the ends", "%20%09%01v%1F%20", "v"},
      {"bytes past DEL kept", "caf%C3%A9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = exchange(get("/header?v=" + std::string(c.escaped)));
    // The line breaks on both sides of the value are part of the search, so a blank left at its
    // end or a byte after it would make the search fail.
    EXPECT_NE(raw.find("\r\nX-Value: " + std::string(c.wire) + "\r\n"), std::string::npos) << raw;
    const auto replies = parseReplies(raw);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, "ok");
  }
}

TEST(HttpServer, HostsOfEveryFormAreServed) {
  // An empty Host is served while a missing one is refused with 400, so the check is on the field
  // being there and well formed, not on its having a name. Blanks around the value are stripped
  // before it is judged.
  for (const std::string_view host : {"", "test", "127.0.0.1:31248", "a:", "[::1]", "[::1]:80", "[::ffff:1.2.3.4]",
                                      "[v7.a:b]", "a-b.c_d~e%41!$&'()*+,;=", " spaced\t"}) {
    SCOPED_TRACE(host);
    const auto replies = parseReplies(exchange(withHost(host)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].body, "hello");
  }
}

TEST(HttpServer, HeadersChangedAfterCommitAreIgnored) {
  const auto replies = parseReplies(exchange(get("/late")));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, "x");
  EXPECT_EQ(replies[0].field("X-Late"), std::nullopt);
}

TEST(HttpServer, EveryReplyCarriesADate) {
  // Checks the shape of the date, not that it is right: weekday, day, month, year and time with
  // GMT. The requests cover a handler's reply, a 404, a redirect, a 400 for want of a Host, and a
  // chunked reply.
  const std::regex imfFixdate(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
  for (const std::string& request : {get("/hello"), get("/nope"), get("//hello"), std::string("GET / HTTP/1.1\r\n\r\n"),
                                     get("/sized?n=5000")}) {
    SCOPED_TRACE(request);
    const auto replies = parseReplies(exchange(request));
    ASSERT_EQ(replies.size(), 1u);
    const auto date = replies[0].field("Date");
    ASSERT_TRUE(date.has_value());
    EXPECT_TRUE(std::regex_match(*date, imfFixdate)) << *date;
  }
}

TEST(HttpServer, AThrowingHandlerEndsOnlyItsConnection) {
  // The server runs in this process, so its diagnostics land in the captured stream. The exchange
  // ends when the connection closes, and the check below relies on the message having been written
  // by then.
  testing::internal::CaptureStderr();
  const auto raw = exchange(get("/throw") + get("/hello"));
  const auto diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_EQ(raw, "");
  EXPECT_NE(diagnostics.find("boom"), std::string::npos) << diagnostics;

  // A new connection shows that the exception ended neither the process nor the accepting of
  // connections.
  const auto replies = parseReplies(exchange(get("/hello")));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, "hello");
}

// A reply given up after its head went out never looks whole: a chunked
// body lacks its last chunk, and the connection ends, the request behind it
// unanswered; one given up before anything went out sends nothing.
TEST(HttpServer, AnAbortedReplyEndsWithoutItsLastChunk) {
  static const struct {
    std::string_view name;
    std::string request;
    std::string sent;  // what follows the head, or the whole exchange when there is no head
  } cases[] = {
      {"chunked, HTTP/1.1", get("/abort?n=3000") + get("/hello"), "bb8\r\n" + std::string(3000, 'b') + "\r\n"},
      {"until close, HTTP/1.0", "GET /abort?n=3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get("/hello"),
       std::string(3000, 'b')},
      {"nothing sent yet", get("/abort?n=10") + get("/hello"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = exchange(c.request);
    const auto end = raw.find("\r\n\r\n");
    // With no head in the bytes, the whole exchange is compared, so for the reply given up early
    // this demands that nothing at all was received. Otherwise the text after the head must match
    // to the byte, which for HTTP/1.1 proves that the closing "0" chunk is absent.
    EXPECT_EQ(end == std::string::npos ? raw : raw.substr(end + 4), c.sent);
    EXPECT_EQ(raw.find("hello"), std::string::npos);
  }
}

TEST(HttpServer, SemicolonInAQueryIsNoted) {
  testing::internal::CaptureStderr();
  const auto plain = parseReplies(exchange(get("/echo?t=1&r=2")));
  const auto quiet = testing::internal::GetCapturedStderr();
  // The plain query comes first and must leave the stream empty, so that the message found below
  // can be put down to the semicolon.
  EXPECT_EQ(quiet, "");
  ASSERT_EQ(plain.size(), 1u);

  testing::internal::CaptureStderr();
  const auto semicolon = parseReplies(exchange(get("/echo?t=1;r=2")));
  const auto noted = testing::internal::GetCapturedStderr();
  EXPECT_NE(noted.find("semicolon"), std::string::npos) << noted;
  // Exactly one line: the note is not repeated for the same request, and nothing else is printed
  // along with it.
  EXPECT_EQ(std::count(noted.begin(), noted.end(), '\n'), 1);
  ASSERT_EQ(semicolon.size(), 1u);
  // The note has no effect on the request, and the handler still gets the query as sent.
  EXPECT_EQ(semicolon[0].body, "GET|/echo|t=1;r=2");
}

TEST(HttpServer, ListenReportsWhatFails) {
  const platform::Router router;
  // serverPort() starts the shared server if need be, so the port is certain to be held while the
  // cases run.
  const auto taken = "127.0.0.1:" + std::to_string(serverPort());
  const struct {
    std::string_view name;
    std::string address;
    std::string_view text;
  } cases[] = {
      {"port held by a listener", taken, "bind"},
      {"no port", "127.0.0.1", "missing port"},
      {"port not a number", "127.0.0.1:http-alt", "listen tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Server server(router);
    const auto result = server.listen(c.address);
    ASSERT_TRUE(result.err);
    EXPECT_NE(result.err.text.find(c.text), std::string::npos) << result.err.text;
  }
  // Serve() has to come back with the error for the same taken port rather than go on without a
  // listener.
  EXPECT_TRUE(platform::Serve(taken, router));
}

TEST(HttpServer, ConnectionsWithoutAWholeRequestAreClosedAfterTheirLimit) {
  using namespace std::chrono_literals;
  platform::ConnectionLimits limits;
  // The two limits are far apart so that the elapsed time tells which one applied: a connection
  // between requests must last about 1200 ms, not 400.
  limits.headTimeout = 400ms;
  limits.idleTimeout = 1200ms;
  const auto port = startServer(limits).port;
  const auto trickle = [](int fd) {
    // A byte of an endless header every 100 ms until the server answers:
    // only a deadline for the whole head ends it.
    bool sent = sendAll(fd, "GET /hello HTTP/1.1\r\nX-Slow: ");
    // poll() waits up to 100 ms for an answer, and 0 means that none came, so one more byte is
    // sent. An answer, a close or a failed send ends the loop.
    for (pollfd answer{fd, POLLIN, 0}; sent && ::poll(&answer, 1, 100) == 0;) sent = sendAll(fd, "a");
  };
  const struct {
    std::string_view name;
    std::string sent;          // before the clock starts
    std::string_view answer;   // what the server sends before it closes
    bool trickles = false;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"sends nothing", "", "", false, limits.idleTimeout},
      {"stops inside its head", "GET /hello HTTP/1.1\r\nHo", "HTTP/1.1 408 Request Timeout\r\n", false,
       limits.headTimeout},
      {"trickles its head", "", "HTTP/1.1 408 Request Timeout\r\n", true, limits.headTimeout},
      {"kept alive after a reply", get("/hello"), "HTTP/1.1 200 OK\r\n", false, limits.idleTimeout},
      // The body is not whole in time: the request is answered and the
      // connection ends.
      {"stops inside its body", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\n", false, limits.headTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fd = connectToServer(port);
    ASSERT_TRUE(fd);
    // Taken before the first byte is sent, so for the cases that send something the server's head
    // limit cannot have begun earlier.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendAll(fd.get(), c.sent));
    if (c.trickles) trickle(fd.get());
    const auto got = readUntilClosed(fd.get(), c.limit + 10s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got.has_value()) << "not closed";
    EXPECT_EQ(got->substr(0, c.answer.size()), c.answer) << *got;
    // Comparing a prefix of length 0 would accept anything, so the case that expects silence needs
    // this check of its own.
    if (c.answer.empty()) {
      EXPECT_EQ(*got, "");
    }
    // Allows a tenth less than the limit, 360 ms for 400 and 1080 ms for 1200. A silent connection
    // may be timed from when it was accepted, a little before the clock here was read.
    EXPECT_GE(elapsed, c.limit * 9 / 10);
  }
}

// Reads from fd until the "/hello" reply has come whole; false if the
// connection ends first.
bool readHello(int fd) {
  // The bytes gathered are dropped on return, so nothing may be pipelined behind the request. It
  // blocks until the reply or the end comes and has no time limit of its own.
  std::string got;
  char chunk[4096];
  while (got.find("\r\n\r\nhello") == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

TEST(HttpServer, TheCapClosesTheConnectionIdleTheLongest) {
  platform::ConnectionLimits limits;
  limits.maxConnections = 3;
  auto& server = startServer(limits);
  const auto port = server.port;
  const auto idleFirst = connectToServer(port);
  const auto busy = connectToServer(port);
  // Ends in the middle of the word Host; "st: a" and the blank line, sent later, complete it.
  // Until then the connection counts as busy with a request.
  ASSERT_TRUE(sendAll(busy.get(), "GET /hello HTTP/1.1\r\nHo"));
  const auto idleSecond = connectToServer(port);
  ASSERT_TRUE(sendAll(idleSecond.get(), get("/hello")));
  ASSERT_TRUE(readHello(idleSecond.get()));
  // The connection inside its head is busy once its first byte is in.
  ASSERT_TRUE(waitForCounts(server.server, [](const auto& c) { return c.open == 3 && c.idle == 2; }));

  // Each new connection, with three open, closes the one idle the longest,
  // and stays open itself; the connection inside its head is never closed
  // to make room.
  std::vector<platform::UniqueFd> fresh;
  // In order of idleness: the first has sent nothing since it connected, the second became idle
  // after its reply. The new connection of the first round is idle by the second one too, but for
  // less time, so it stays.
  for (const int closed : {idleFirst.get(), idleSecond.get()}) {
    fresh.push_back(connectToServer(port));
    ASSERT_TRUE(sendAll(fresh.back().get(), get("/hello")));
    EXPECT_TRUE(readHello(fresh.back().get()));
    // An empty text means closed without a word, which is right for an idle connection. The second
    // one's reply was already read by readHello() and does not count here.
    EXPECT_EQ(readUntilClosed(closed, std::chrono::seconds(10)), "");
    EXPECT_FALSE(heardFrom(busy.get()));
  }
  EXPECT_FALSE(heardFrom(fresh.front().get()));
  // Completing the old head shows that the connection was really kept, not merely silent.
  ASSERT_TRUE(sendAll(busy.get(), "st: a\r\n\r\n"));
  EXPECT_TRUE(readHello(busy.get()));
}

TEST(HttpServer, AtTheCapWithNoneIdleAcceptingWaits) {
  platform::ConnectionLimits limits;
  limits.maxConnections = 2;
  auto& server = startServer(limits);
  const auto port = server.port;
  const auto first = connectToServer(port);
  const auto second = connectToServer(port);
  ASSERT_TRUE(sendAll(first.get(), "GET /hello HTTP/1.1\r\nHo"));
  ASSERT_TRUE(sendAll(second.get(), "GET /hello HTTP/1.1\r\nHo"));
  ASSERT_TRUE(waitForCounts(server.server, [](const auto& c) { return c.open == 2 && c.idle == 0; }));

  // Connecting and sending succeed although the server does not accept yet: the system completes
  // the handshake and keeps the bytes in the queue of the listening socket.
  const auto waiting = connectToServer(port);
  ASSERT_TRUE(sendAll(waiting.get(), get("/hello", "Connection: close\r\n")));
  // Once the server itself says that it waits for room, the silence checked next means it is
  // holding back and not just slow.
  ASSERT_TRUE(waitForCounts(server.server, [](const auto& c) { return c.waitingForRoom; }));
  EXPECT_FALSE(heardFrom(waiting.get()));
  // Once answered, the first is idle: it is closed, and the waiting one is
  // accepted and answered.
  ASSERT_TRUE(sendAll(first.get(), "st: a\r\n\r\n"));
  // The reply must arrive whole before the connection is closed to make room; becoming idle is
  // what allows the close, not the request being answered in part.
  const auto firstAnswer = readUntilClosed(first.get(), std::chrono::seconds(10));
  ASSERT_TRUE(firstAnswer.has_value());
  EXPECT_NE(firstAnswer->find("\r\n\r\nhello"), std::string::npos) << *firstAnswer;
  const auto answer = readUntilClosed(waiting.get(), std::chrono::seconds(10));
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("\r\n\r\nhello"), std::string::npos) << *answer;
  EXPECT_FALSE(heardFrom(second.get()));
}

// Routes whose replies fill any socket: written in pieces, as one write,
// and sent from a file.
struct LongReply {
  std::string_view name;
  std::string target;
};
// Each is 32 MiB. In pieces that is 32 writes of 1 MiB, so the stall falls between or within
// writes; the others stall inside one long write and inside the sending of a file. The three may
// take different paths in the server, and each has to notice a peer that takes nothing.
const LongReply longReplies[] = {
    {"pieces", "/sized?n=" + std::to_string(bigFileSize) + "&step=1048576"},
    {"one write", "/sized?n=" + std::to_string(bigFileSize)},
    {"file", "/bigfile"},
};

TEST(HttpServer, AReplyWhosePeerTakesNothingIsGivenUp) {
  using namespace std::chrono_literals;
  platform::ConnectionLimits limits;
  limits.writeTimeout = 300ms;
  auto& server = startServer(limits);
  for (const auto& c : longReplies) {
    SCOPED_TRACE(c.name);
    // The small receive buffer, together with a client that does not read, fills the connection
    // early, and the server's write then has nowhere to go.
    const auto fd = connectToServer(server.port, 1024);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(sendAll(fd.get(), get(c.target)));
    // The stall lasts for the write time limit of 300 ms, long enough to be seen by a poll every 2
    // ms. Seeing it first makes sure the close that follows comes from the stall.
    ASSERT_TRUE(waitForCounts(server.server, [](const auto& n) { return n.stalled == 1; }));
    // The connection ends on the server's side without the peer reading;
    // what the socket held still arrives, and then the end.
    ASSERT_TRUE(waitForCounts(server.server, [](const auto& n) { return n.open == 0; }));
    const auto got = readUntilClosed(fd.get(), 10s);
    ASSERT_TRUE(got.has_value()) << "not closed";
    EXPECT_TRUE(got->starts_with("HTTP/1.1 200 OK\r\n"));
    // The reply began properly but must be cut short; receiving all 32 MiB would mean the server
    // had gone on writing.
    EXPECT_LT(got->size(), bigFileSize);
  }
}

// The time limit on writing is meant for a peer that takes nothing, not for the length of the
// whole reply. One MiB at 64 KiB per read needs at least 16 reads, so 400 ms and more, past the
// limit of 300 ms; the 6 MiB after the fast start need at least 96 reads, about 2.4 s.
TEST(HttpServer, APeerThatReadsSlowlyIsNeverCut) {
  using namespace std::chrono_literals;
  platform::ConnectionLimits limits;
  limits.writeTimeout = 300ms;
  auto& server = startServer(limits);
  const std::size_t mib = 1u << 20;
  static const struct {
    std::string_view name;
    std::string target;
    std::size_t size;
    int receiveBuffer;  // 0: the system's, which grows
    std::size_t fast;   // bytes read at once before the peer slows down
  } cases[] = {
      {"one write", "/sized?n=" + std::to_string(mib), mib, 16384, 0},
      {"file", "/bigfile?count=" + std::to_string(mib), mib, 16384, 0},
      // Once the first megabytes went fast, the server's socket holds
      // megabytes, and room in it comes later than the write time limit,
      // while the peer never stops taking bytes.
      {"file after a fast start", "/bigfile?count=" + std::to_string(8 * mib), 8 * mib, 0, 2 * mib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fd = connectToServer(server.port, c.receiveBuffer);
    ASSERT_TRUE(fd);
    // Asking for the close makes the receive loop below end at the reply's end without looking
    // into the bytes.
    ASSERT_TRUE(sendAll(fd.get(), get(c.target, "Connection: close\r\n")));
    // At most 64 KiB every 25 ms once slow: the reply takes several write
    // time limits to arrive.
    std::string got;
    std::vector<char> chunk(65536);
    for (;;) {
      const ssize_t n = ::recv(fd.get(), chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      got.append(chunk.data(), static_cast<std::size_t>(n));
      // The pause starts once more than the fast part is in, so with 0 it follows every read.
      if (got.size() > c.fast) std::this_thread::sleep_for(25ms);
    }
    const auto replies = parseReplies(got);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].body.size(), c.size);
  }
}

TEST(HttpServer, AtTheCapWithNoneIdleTheWriterStalledTheLongestIsClosed) {
  using namespace std::chrono_literals;
  platform::ConnectionLimits limits;
  limits.maxConnections = 2;
  // Long enough that only the cap closes a stalled writer here.
  limits.writeTimeout = 60s;
  auto& server = startServer(limits);
  const auto first = connectToServer(server.port, 1024);
  ASSERT_TRUE(sendAll(first.get(), get("/bigfile")));
  // The second connection is opened after the first is known to be stalled. This fixes which of
  // them has waited the longest.
  ASSERT_TRUE(waitForCounts(server.server, [](const auto& c) { return c.stalled == 1; }));
  const auto second = connectToServer(server.port, 1024);
  ASSERT_TRUE(sendAll(second.get(), get("/bigfile")));
  ASSERT_TRUE(waitForCounts(server.server, [](const auto& c) { return c.stalled == 2; }));

  const auto fresh = connectToServer(server.port);
  ASSERT_TRUE(sendAll(fresh.get(), get("/hello", "Connection: close\r\n")));
  const auto answer = readUntilClosed(fresh.get(), 10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("\r\n\r\nhello"), std::string::npos) << *answer;
  // The first was closed for it, the second still waits for its peer.
  const auto firstGot = readUntilClosed(first.get(), 10s);
  ASSERT_TRUE(firstGot.has_value()) << "not closed";
  EXPECT_LT(firstGot->size(), bigFileSize);
  ASSERT_TRUE(waitForCounts(server.server, [](const auto& c) { return c.open == 1; }));
  // The new connection asked to be closed after its reply, so the one left open must be the
  // second, and it is still in its stalled write.
  EXPECT_EQ(server.server.counts().stalled, 1u);
}

TEST(HttpServer, LongHeadsWaitForRoomInTheHeadBudget) {
  using namespace std::chrono_literals;
  // Room for one long head's buffer beyond what each connection has of its
  // own, not for two.
  const std::size_t budget = 3u << 19;
  // Past what a connection's buffer holds of its own, and within what the
  // sockets take unread, so that sending never blocks.
  const std::string longHead = "GET /hello HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(100000, 'a');
  // The head is left without its final line break, so the server has to keep it in memory and
  // cannot answer. The 1 MiB send buffer lets the client hand over all of it even when the server
  // does not read, so the test itself cannot get stuck here.
  const auto startLong = [&](std::uint16_t port) {
    auto fd = connectToServer(port, 0, 1 << 20);
    EXPECT_TRUE(sendAll(fd.get(), longHead));
    return fd;
  };
  {
    SCOPED_TRACE("waits, then is served");
    platform::ConnectionLimits limits;
    limits.headBytesBudget = budget;
    // Long enough that no head runs out of time while the steps below follow one another.
    limits.headTimeout = 20s;
    auto& server = startServer(limits);
    const auto first = startLong(server.port);
    // The first must hold its room before the second starts, or it would be open which of the two
    // has to wait.
    ASSERT_TRUE(waitForCounts(server.server, [](const auto& c) { return c.headBytesHeld > 0; }));
    const auto second = startLong(server.port);
    ASSERT_TRUE(waitForCounts(server.server, [](const auto& c) { return c.headsWaiting == 1; }));
    // A short request needs nothing of the budget.
    const auto fresh = connectToServer(server.port);
    ASSERT_TRUE(sendAll(fresh.get(), get("/hello")));
    EXPECT_TRUE(readHello(fresh.get()));
    EXPECT_FALSE(heardFrom(second.get()));
    // The first head's room goes back once it is whole, and the second's
    // bytes are read.
    ASSERT_TRUE(sendAll(first.get(), "\r\n\r\n"));
    EXPECT_TRUE(readHello(first.get()));
    ASSERT_TRUE(waitForCounts(server.server, [](const auto& c) { return c.headsWaiting == 0; }));
    ASSERT_TRUE(sendAll(second.get(), "\r\n\r\n"));
    EXPECT_TRUE(readHello(second.get()));
    // All room taken must be given back once the heads are answered. Any remainder would shrink
    // the budget for later connections, and bit by bit no long head would get in.
    EXPECT_TRUE(waitForCounts(server.server, [](const auto& c) { return c.headBytesHeld == 0; }));
  }
  {
    SCOPED_TRACE("longer than the whole budget, alone");
    platform::ConnectionLimits limits;
    // Far less than the roughly 100 KB of this head. As nobody else holds room, it must be let
    // through all the same; waiting for room that can never suffice would block it until its time
    // runs out.
    limits.headBytesBudget = 4096;
    auto& server = startServer(limits);
    const auto only = startLong(server.port);
    ASSERT_TRUE(sendAll(only.get(), "\r\n\r\n"));
    EXPECT_TRUE(readHello(only.get()));
    EXPECT_TRUE(waitForCounts(server.server, [](const auto& c) { return c.headBytesHeld == 0; }));
  }
  {
    SCOPED_TRACE("its head time limit passes while it waits");
    platform::ConnectionLimits limits;
    limits.headBytesBudget = budget;
    limits.headTimeout = 400ms;
    auto& server = startServer(limits);
    const auto first = startLong(server.port);
    ASSERT_TRUE(waitForCounts(server.server, [](const auto& c) { return c.headBytesHeld > 0; }));
    const auto second = startLong(server.port);
    ASSERT_TRUE(waitForCounts(server.server, [](const auto& c) { return c.headsWaiting == 1; }));
    // Both get the same answer: the one reading its head and the one still waiting for room.
    // Waiting does not stop the clock for a head.
    for (const int fd : {first.get(), second.get()}) {
      const auto got = readUntilClosed(fd, 10s);
      ASSERT_TRUE(got.has_value()) << "not closed";
      EXPECT_TRUE(got->starts_with("HTTP/1.1 408 Request Timeout\r\n")) << *got;
    }
    // The waiting entry has to be removed as well as the bytes given back, so that a head given up
    // while waiting leaves no trace in the counts.
    EXPECT_TRUE(waitForCounts(server.server, [](const auto& c) {
      return c.open == 0 && c.headBytesHeld == 0 && c.headsWaiting == 0;
    }));
  }
}

// Sets the soft descriptor limit for the life of the object.
class SoftDescriptorLimit {
 public:
  // Changes the limit for the whole process, so the server threads of other tests are subject to
  // it while the object lives. Descriptors already open stay open, but new ones must be numbered
  // below the limit. Only the soft value is lowered, as an ordinary process could not raise the
  // hard one again.
  explicit SoftDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  // Puts back both values as they were, also when a test has meanwhile raised the soft limit
  // itself.
  ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would restore the limit a second time, at the end of its own life and perhaps in the
  // middle of another test, so copying is ruled out.
  SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
  SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] rlim_t hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// The expected caps follow the smaller of maxConnections and 256 minus the reserve, with the
// reserve counted as 128 at most. A reserve of 200 thus leaves 128 connections rather than 56,
// while a maximum of 100 is below 192 and stands.
TEST(HttpServer, TheCapKeepsTheDescriptorReserve) {
  const SoftDescriptorLimit limit(256);
  ASSERT_TRUE(limit.ok());
  static const struct {
    std::size_t maxConnections;
    std::size_t reserve;
    std::size_t cap;
  } cases[] = {
      {1024, 64, 192},  // 256 - 64
      {1024, 128, 128},
      {1024, 200, 128},  // a reserve beyond half the limit leaves half
      {100, 64, 100},
      {1, 64, 1},
  };
  const platform::Router router;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxConnections) + " connections, reserve " + std::to_string(c.reserve));
    platform::ConnectionLimits limits;
    limits.maxConnections = c.maxConnections;
    limits.descriptorReserve = c.reserve;
    // The cap is known once the server is built, without listening, and it is worked out under the
    // lowered limit because that object already exists.
    EXPECT_EQ(platform::Server(router, limits).connectionCap(), c.cap);
  }
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  const SoftDescriptorLimit limit(256);
  ASSERT_TRUE(limit.ok());
  // Seeing 256 here shows that the function reports the limit in force now, after the object above
  // lowered it.
  EXPECT_EQ(platform::DescriptorLimit(), 256u);
  const auto raised = platform::RaiseDescriptorLimit();
  ASSERT_FALSE(raised.err) << raised.err.text;
  EXPECT_EQ(raised.value, static_cast<std::uint64_t>(limit.hard()));
  EXPECT_EQ(platform::DescriptorLimit(), static_cast<std::uint64_t>(limit.hard()));
}

}  // namespace

// Matches do not overlap, as the search goes on behind each one: "open" with its line feed, twice
// in a row, is found at 0 and at 5. The text looked for must not be empty, since the search would
// then stay on the spot and not end.
std::size_t countOf(std::string_view in, std::string_view text) {
  std::size_t n = 0;
  for (auto at = in.find(text); at != std::string_view::npos; at = in.find(text, at + text.size())) ++n;
  return n;
}

// Reads from fd until what came in holds text times times, or the server
// closes, or 10 s pass; returns what came in.
std::string readUntilHeard(int fd, std::string_view text, std::size_t times = 1) {
  // One deadline for all reads together, so lines that trickle in without reaching the wanted
  // number cannot keep the test waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string got;
  char chunk[4096];
  // Counts over everything received so far on each round, so a text split between two reads is
  // still found. Each call starts with an empty buffer and does not count what an earlier call
  // returned.
  while (countOf(got, text) < times) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    // Unlike readUntilClosed(), running out of time still returns what came, so the caller has to
    // check that the text is in it.
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// flush() sends the head while the length is still unknown, so even 19 bytes, which would
// otherwise get a Content-Length, go out in chunks or run until the close. Where no body follows
// the head, for HEAD, 204 and 304, the end is clear without either, and the connection can be kept
// even in HTTP/1.0.
TEST(HttpServer, AFlushedReplyIsFramedForWhatFollows) {
  static const struct {
    std::string_view name;
    std::string request;
    bool head;
    int status;
    std::optional<std::string_view> length;
    std::optional<std::string_view> transferEncoding;
    std::string_view body;
    bool reused;  // the request after it is answered
  } cases[] = {
      {"HTTP/1.1: chunks", get("/flush"), false, 200, std::nullopt, "chunked", "firstsecond|flushed", true},
      {"HTTP/1.0: until the close", "GET /flush HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, 200,
       std::nullopt, std::nullopt, "firstsecond|flushed", false},
      {"HEAD: the head alone, and the stream ends", "HEAD /flush HTTP/1.1\r\nHost: test\r\n\r\n", true, 200,
       std::nullopt, std::nullopt, "", true},
      {"HEAD over HTTP/1.0", "HEAD /flush HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, 200, std::nullopt,
       std::nullopt, "", true},
      {"a length announced: the head went out before", get("/flush?announce=19"), false, 200, "19",
       std::nullopt, "firstsecond|flushed", true},
      {"a status without a body", get("/flush?code=204"), false, 204, std::nullopt, std::nullopt, "", true},
      {"a status without a body, HTTP/1.0", "GET /flush?code=304 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       false, 304, std::nullopt, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto replies = parseReplies(exchange(c.request + get("/hello")), {c.head, false});
    // Stops the case if the number is wrong, because the check at its end reads the second reply.
    ASSERT_EQ(replies.size(), c.reused ? 2u : 1u);
    EXPECT_EQ(replies[0].status, c.status);
    EXPECT_EQ(replies[0].field("Content-Length"), c.length ? std::optional<std::string>(*c.length) : std::nullopt);
    EXPECT_EQ(replies[0].field("Transfer-Encoding"),
              c.transferEncoding ? std::optional<std::string>(*c.transferEncoding) : std::nullopt);
    EXPECT_EQ(replies[0].body, c.body);
    if (c.reused) {
      EXPECT_EQ(replies[1].body, "hello");
    }
  }
}

TEST(HttpServer, AFlushedReplyGoesOutBeforeTheHandlerEnds) {
  for (const std::string_view version : {"1.1", "1.0"}) {
    SCOPED_TRACE(version);
    const auto fd = connectToServer();
    ASSERT_TRUE(fd);
    // Nothing ends the request side here, so the handler keeps waiting and cannot have returned
    // when the line arrives. When the descriptor goes out of scope the connection closes, and that
    // lets the handler finish.
    ASSERT_TRUE(sendAll(fd.get(), "GET /until-closed?wait=50 HTTP/" + std::string(version) + "\r\nHost: t\r\n\r\n"));
    // The handler is still waiting for the close.
    const auto got = readUntilHeard(fd.get(), "open\n");
    EXPECT_NE(got.find("\r\n\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("open\n"), std::string::npos) << got;
  }
}

TEST(HttpServer, PeerClosedSeesTheCloseAndWaitsOutBytesSentInstead) {
  static const struct {
    std::string_view name;
    bool pipelined;  // a request sent while the handler waits
    bool reset;      // closed with a reset rather than a FIN
  } cases[] = {
      {"a close", false, false},
      {"a close after a pipelined request", true, false},
      {"a reset", false, true},
  };
  // A server of its own, so that the counts of open connections are about the cases here and no
  // others.
  auto& server = startServer({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection of the previous case has to be gone first, or the same check at the end of
    // this case would not be about this case's connection.
    ASSERT_TRUE(waitForCounts(server.server, [](const auto& counts) { return counts.open == 0; }));
    auto fd = connectToServer(server.port);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(sendAll(fd.get(), get("/until-closed?wait=40")));
    // Having read this line, the client knows that the handler has started waiting, so what it
    // sends next arrives during a wait.
    ASSERT_NE(readUntilHeard(fd.get(), "open\n").find("open\n"), std::string::npos);
    if (c.pipelined) {
      ASSERT_TRUE(sendAll(fd.get(), get("/hello")));
      // Bytes waiting to be read wake nothing: every wait goes its whole
      // length and says the peer is there.
      const auto got = readUntilHeard(fd.get(), "open\n", 3);
      EXPECT_EQ(countOf(got, "open\n"), 3u) << got;
      EXPECT_EQ(got.find("early"), std::string::npos) << got;
      EXPECT_EQ(got.find("closed"), std::string::npos) << got;
    }
    if (c.reset) {
      // Lingering switched on with a time of 0 makes close() discard the connection with a reset.
      // The client can read nothing after that, so this case is judged by the server's count
      // alone.
      const linger abortive{1, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
      fd.reset();
    } else {
      ::shutdown(fd.get(), SHUT_WR);
      // Ending just the sending side gives the server its close and leaves the client able to read
      // the last line. In the pipelined case the close lies behind request bytes nobody has read,
      // and it must be noticed all the same.
      const auto rest = readUntilClosed(fd.get(), std::chrono::seconds(10));
      ASSERT_TRUE(rest);
      EXPECT_NE(rest->find("closed\n"), std::string::npos) << *rest;
      EXPECT_EQ(rest->find("early"), std::string::npos) << *rest;
    }
    // The connection is counted until its handler is done, so reaching 0 shows that the wait ended
    // for the reset as well.
    EXPECT_TRUE(waitForCounts(server.server, [](const auto& counts) { return counts.open == 0; }));
  }
}
