#pragma once

// The reply to one request, framed and written straight to the socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "platform/http.hpp"
#include "send_file.hpp"

namespace platform::wire {

// A reply whose handler set no length is held back up to this many bytes,
// so that a small reply can still announce its length.
inline constexpr std::size_t HeldBodyLimit = 2048;

// Beast's reason phrase, or "status code N" for a status Beast does not know.
[[nodiscard]] std::string reasonPhrase(int status);

// Used by one thread at a time, and only while the socket lives. Small
// framing bytes (the head, chunk sizes) wait in out_ and go out in one gather
// write with the next body bytes, so large bodies are never copied and small
// replies leave in one segment. Once a write fails or waitForRoom gives up,
// every later write returns false at once and nothing more is sent.
class SocketReply final : public ReplyWriter {
 public:
  // The socket is non-blocking; waitForRoom must outlive the reply.
  // version is 10 or 11; head: the request was HEAD; close: the connection
  // ends after this reply whatever the reply says.
  SocketReply(boost::asio::ip::tcp::socket& socket, const WaitForRoom& waitForRoom, unsigned version, bool head,
              bool close)
      : socket_(socket), waitForRoom_(waitForRoom), version_(version), head_(head), close_(close) {}

  Headers& header() override { return header_; }
  void writeHeader(int status) override;
  bool write(std::string_view bytes) override;
  std::uint64_t sendFile(int fd, std::uint64_t offset, std::uint64_t count) override;
  void abort() override;
  bool flush() override;
  bool peerClosed(std::chrono::milliseconds wait) override;

  // Completes the reply once the handler has returned. True when the
  // connection can carry another request.
  [[nodiscard]] bool finish();
  // A write failed or gave up: the peer is gone or takes nothing, and the
  // connection ends without waiting for it.
  [[nodiscard]] bool lost() const noexcept { return lost_; }

 private:
  enum class Framing { held, length, chunked, untilClose };

  void commitHead(std::optional<std::uint64_t> computedLength);
  void startStreaming();
  // Sends out_ and then body in one gather write.
  template <class ConstBufferSequence>
  bool send(const ConstBufferSequence& body);
  bool send();
  std::uint64_t pumpFile(int fd, std::uint64_t offset, std::uint64_t count);

  boost::asio::ip::tcp::socket& socket_;
  const WaitForRoom& waitForRoom_;
  const unsigned version_;
  const bool head_;
  bool close_;           // the connection ends after this reply
  bool failed_ = false;  // the peer is gone or the framing broke
  bool lost_ = false;    // a write failed
  bool ended_ = false;   // a HEAD reply flushed: its head is all of it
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

}  // namespace platform::wire
