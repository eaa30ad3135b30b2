// "/font/events": the stamp of the font directories as server-sent events,
// so that a page learns of a change at once instead of polling "/font/stamp".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "event_stream.hpp"
#include "platform/json.hpp"
#include "service/reply.hpp"
#include "service/routes.hpp"
#include "service/sign.hpp"
#include "service/stamp_keeper.hpp"
#include "service/validator.hpp"

namespace service {

namespace {

using Clock = std::chrono::steady_clock;

class KeeperSource final : public StampSource {
 public:
  explicit KeeperSource(StampKeeper& keeper) : keeper_(keeper) {}
  platform::Result<std::string> stamp() override { return keeper_.stamp(); }
  std::uint64_t generation() override { return keeper_.generation(); }
  std::uint64_t waitForChange(std::uint64_t seen, Clock::time_point deadline) override {
    return keeper_.waitForChange(seen, deadline);
  }

 private:
  StampKeeper& keeper_;
};

// Without a keeper: a walk every FallbackPoll, as often as a polling page
// would stamp.
class PollSource final : public StampSource {
 public:
  explicit PollSource(platform::WorkerPool* pool) : pool_(pool) {}
  platform::Result<std::string> stamp() override { return stampFontDirectories(pool_); }
  std::uint64_t generation() override {
    return static_cast<std::uint64_t>((Clock::now() - start_) / StampKeeper::FallbackPoll);
  }
  std::uint64_t waitForChange(std::uint64_t seen, Clock::time_point deadline) override {
    const auto next = start_ + StampKeeper::FallbackPoll * static_cast<std::int64_t>(seen + 1);
    std::this_thread::sleep_until(std::min(next, deadline));
    return std::max(seen, generation());
  }

 private:
  platform::WorkerPool* pool_;
  const Clock::time_point start_ = Clock::now();
};

std::string stampEvent(const std::string& stamp) {
  std::string event = "event: stamp\ndata: ";
  platform::AppendJsonString(event, stamp);
  event += "\n\n";
  return event;
}

constexpr std::string_view heartbeatLine = ": \n\n";

}  // namespace

EventStreams::Slot EventStreams::take() {
  auto open = open_.load(std::memory_order_relaxed);
  do {
    if (open >= options_.maxStreams) return Slot(nullptr);
  } while (!open_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  return Slot(this);
}

void streamEventsFrom(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings,
                      EventStreams& streams, StampSource& source) {
  if (auto err = checkSignature(request, settings)) return errorReply(writer, err.text);
  const auto slot = streams.take();
  if (!slot)
    return errorReply(writer,
                      "too many event streams are open: at most " + std::to_string(streams.options().maxStreams));
  // Read before the first stamp, so that a change while it is computed
  // brings another.
  auto seen = source.generation();
  auto last = source.stamp();
  if (last.err) return errorReply(writer, last.err.text);

  auto& headers = writer.header();
  setCrossOriginHeaders(headers);
  headers.set("Content-Type", "text/event-stream");
  headers.set("Cache-Control", "no-store");
  // Proxies that buffer replies would hold the events back.
  headers.set("X-Accel-Buffering", "no");
  if (!writer.write(stampEvent(last.value)) || !writer.flush()) return;

  const auto heartbeat = streams.options().heartbeat;
  auto lastWrite = Clock::now();
  for (;;) {
    const auto deadline = std::min(Clock::now() + PeerCheck, lastWrite + heartbeat);
    const auto generation = source.waitForChange(seen, deadline);
    if (writer.peerClosed(std::chrono::milliseconds(0))) return;
    if (generation != seen) {
      seen = generation;
      auto now = source.stamp();
      // Without its last chunk, so that the client sees the stream fail
      // rather than end, and reconnects.
      if (now.err) return writer.abort();
      if (now.value != last.value) {
        last = std::move(now);
        if (!writer.write(stampEvent(last.value))) return;
        lastWrite = Clock::now();
        continue;
      }
    }
    if (Clock::now() >= lastWrite + heartbeat) {
      if (!writer.write(heartbeatLine)) return;
      lastWrite = Clock::now();
    }
  }
}

void streamEvents(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings,
                  EventStreams& streams) {
  if (settings.stamps) {
    KeeperSource source(*settings.stamps);
    return streamEventsFrom(writer, request, settings, streams, source);
  }
  PollSource source(settings.pool);
  streamEventsFrom(writer, request, settings, streams, source);
}

}  // namespace service
