#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "platform/http.hpp"
#include "service/settings.hpp"

namespace service {

// Route handlers. Each checks the request's signature first.
void getVersion(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
void listFontInfo(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
void getFontfile(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
void listFaces(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
void getFontPreview(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
void getStamp(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);

// "/font/events" holds its connection as long as its peer listens, so the
// streams open at once are capped well below the connections, which
// requests need too.
inline constexpr std::size_t MaxEventStreams = 64;
// A comment line goes out after this long without an event, so that the
// peer and any proxy between see the stream alive.
inline constexpr std::chrono::milliseconds EventHeartbeat{std::chrono::seconds(25)};

// The event streams of one route table: how many are open, and the limits
// they keep. Shared by the threads of every stream.
class EventStreams {
 public:
  struct Options {
    std::size_t maxStreams = MaxEventStreams;
    std::chrono::milliseconds heartbeat = EventHeartbeat;
  };

  // Held by an open stream: its place among the streams, given back when
  // it ends.
  class Slot {
   public:
    explicit Slot(EventStreams* streams) : streams_(streams) {}
    Slot(Slot&& other) noexcept : streams_(std::exchange(other.streams_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (streams_) streams_->open_.fetch_sub(1, std::memory_order_relaxed);
    }
    explicit operator bool() const noexcept { return streams_ != nullptr; }

   private:
    EventStreams* streams_;
  };

  EventStreams() = default;
  explicit EventStreams(Options options) : options_(options) {}
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // A place for one stream more, or an empty slot when maxStreams are open.
  [[nodiscard]] Slot take();
  [[nodiscard]] std::size_t open() const noexcept { return open_.load(std::memory_order_relaxed); }
  [[nodiscard]] const Options& options() const noexcept { return options_; }

 private:
  Options options_;
  std::atomic<std::size_t> open_{0};
};

// Streams the stamp of the font directories as server-sent events: the
// stamp at once, then every new one as the directories change (from
// settings.stamps, or by walking every StampKeeper::FallbackPoll without
// one), until the peer goes, a write cannot go out, or stamping fails.
void streamEvents(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings,
                  EventStreams& streams);

// The pairing routes, unsigned: the service's own pages and what they post.
// Each answers only a peer of the service's own user, at a Host of a
// loopback name and the connection's port; the posts only from the pages'
// own origin with a token one of them was served with.
inline constexpr std::size_t PairBodyLimit = 4096;
void getPairPage(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
void getPairSites(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
void postPairGrant(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
void postPairDeny(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
void postPairRemove(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);
// Whether the request's own Origin is paired; readable from any origin.
void getPairStatus(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings);

// The route table of the service; settings must outlive it.
[[nodiscard]] platform::Router makeRoutes(const Settings& settings);

}  // namespace service
