#pragma once

// What a route handler sees: the request and a reply writer. Nothing here
// touches a socket, so handlers can be called directly from tests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct Request {
  std::string method;    // as sent, e.g. "GET"
  std::string path;      // decoded URL path, already in clean form
  std::string rawQuery;  // the query as sent, without the "?"
  // Every If-None-Match field of the request, joined by ", " as RFC 9110
  // section 5.3 allows for a list; empty when there is none.
  std::string ifNoneMatch = {};
  // The Host field as sent, blanks around it trimmed; empty when none.
  std::string host = {};
  // Every Origin field, joined by ", " (so that two of them, an empty one
  // among them, name no site); empty when there is none.
  std::string origin = {};
  // Every Sec-Fetch-Site field as sent, joined by ", " (so that two of them
  // are never "same-origin"); empty when there is none.
  std::string secFetchSite = {};
  // The port the connection was accepted on; 0 without a socket.
  std::uint16_t localPort = 0;
  // The body, for a route that takes one (RouteNeeds::bodyLimit); empty
  // for every other route, whose bodies are read and dropped.
  std::string body = {};
  // The user owning the peer's socket, for a route that asks for it
  // (RouteNeeds::peerUser), when the system tells; nothing otherwise.
  std::optional<std::uint32_t> peerUser = {};
};

// Reply header fields in the order they were first set. Names compare
// without regard to case; set() replaces every earlier value of the name.
// Not http::fields: its set() moves a replaced name to the end, and it
// throws on a value over 64 KiB, which a redirect's Location can reach.
class Headers {
 public:
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void erase(std::string_view name);
  [[nodiscard]] const std::string* get(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The reply side of one request. The status and headers go out on the first
// writeHeader(), write() or sendFile(); changes to header() after that are
// ignored. A reply whose handler set no "Content-Length" gets one when its
// whole body stays within 2048 bytes, and is sent in chunks (HTTP/1.1) or
// delimited by closing the connection (HTTP/1.0) otherwise. For HEAD the
// body is counted but not sent.
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  virtual Headers& header() = 0;
  virtual void writeHeader(int status) = 0;  // only the first call counts
  // False once the peer is gone; later writes are dropped.
  virtual bool write(std::string_view bytes) = 0;
  // Sends count bytes of the open file fd from offset without copying them
  // through user space where the platform allows. Returns the number of
  // bytes sent, which is less than count when the file ended early or the
  // peer went away.
  virtual std::uint64_t sendFile(int fd, std::uint64_t offset, std::uint64_t count) = 0;
  // Gives up a reply whose body cannot be completed, for a fault met after
  // its head may have gone out: nothing more is sent, a chunked body never
  // gets its last chunk and the connection closes, so that no client can
  // take what it got for the whole reply. Later writes are dropped.
  virtual void abort() = 0;
  // Sends the head and whatever the body holds so far at once, and from
  // then on every write as it comes (in chunks over HTTP/1.1, delimited by
  // the connection's end over HTTP/1.0), for a reply that goes on as long
  // as its peer listens. False once the peer is gone.
  virtual bool flush() = 0;
  // Waits up to wait for the peer to close its end of the connection (or
  // reset it); true when it has. A peer that sends bytes instead has not.
  virtual bool peerClosed(std::chrono::milliseconds wait) = 0;
};

using Handler = std::function<void(ReplyWriter&, const Request&)>;

// What a route needs from the connection beyond the request head.
struct RouteNeeds {
  // The body is read whole into Request::body, up to this many bytes, before
  // the handler runs, within the time a head has (408 past it), after a
  // "100 Continue" when the client asks for one; a longer one is refused
  // (413) as soon as that is known, its rest unread, and the connection
  // closed. 0: the body is dropped, as for every route that takes none.
  std::size_t bodyLimit = 0;
  // Request::peerUser is looked up: the user owning the socket at the other
  // end of the connection, which for a loopback peer is a process here.
  bool peerUser = false;
};

struct Route {
  Handler handler;
  RouteNeeds needs;
};

// Exact paths to handlers. Filled before serving starts, read-only after.
class Router {
 public:
  void handle(std::string path, Handler handler, RouteNeeds needs = {});
  [[nodiscard]] const Route* find(std::string_view path) const;

  // The headers of every reply the HTTP layer makes itself, before any
  // handler: its refusals (400, 408, 431, 505, ...), its redirects of
  // unclean paths and its 404 for unrouted ones. Set with the routes.
  void setOwnReplyHeaders(Headers headers) { ownReplyHeaders_ = std::move(headers); }
  [[nodiscard]] const Headers& ownReplyHeaders() const { return ownReplyHeaders_; }

 private:
  std::map<std::string, Route, std::less<>> routes_;
  Headers ownReplyHeaders_;
};

// Records a reply in memory, for tests of handlers.
class ReplyRecorder final : public ReplyWriter {
 public:
  explicit ReplyRecorder(bool head = false) : head_(head) {}
  Headers& header() override { return header_; }
  void writeHeader(int status) override;
  bool write(std::string_view bytes) override;
  std::uint64_t sendFile(int fd, std::uint64_t offset, std::uint64_t count) override;
  void abort() override { aborted = true; }
  bool flush() override;
  // Reports peerGone at once, whatever the wait.
  bool peerClosed(std::chrono::milliseconds wait) override;

  int status = 0;  // 0 until the reply was committed
  Headers sent;    // the headers as committed
  std::string body;
  bool aborted = false;  // the body stops where abort() was called
  int flushes = 0;       // calls of flush()
  bool peerGone = false;  // what peerClosed() reports; a test sets it

 private:
  bool head_;
  Headers header_;
};

}  // namespace platform
