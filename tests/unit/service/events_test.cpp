// The event stream's handler against a recorded reply and stamps that a
// script gives, so that every change and every wait is the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "event_stream.hpp"
#include "platform/http.hpp"
#include "service/routes.hpp"
#include "signed_request.hpp"

namespace {

using namespace std::chrono_literals;

const service::Settings settings{"0123456789abcdef"};

platform::Request signedEvents() { return servicetest::SignedRequest(settings.signingKey, "/font/events"); }

const std::string stampA(32, 'a');
const std::string stampB(32, 'b');
const std::string stampC(32, 'c');

// One wake of the stream: whether the stamp may have changed, and what
// stamping gives then (an error when error is set).
struct Wake {
  bool changed = false;
  std::string stamp = {};
  std::string error = {};
};

const Wake quiet{};
Wake changedTo(std::string stamp) { return {true, std::move(stamp)}; }

// Gives first, then plays the wakes in order; past the last the peer goes.
class ScriptedStamps final : public service::StampSource {
 public:
  // Keeps references to the reply and the streams, so both must be declared before it and outlive
  // it. The first stamp carries no error.
  ScriptedStamps(std::string first, std::vector<Wake> wakes, platform::ReplyRecorder& reply,
                 const service::EventStreams& streams)
      : current_{std::move(first), {}}, wakes_(std::move(wakes)), reply_(reply), streams_(streams) {}

  platform::Result<std::string> stamp() override {
    ++stamps;
    return current_;
  }
  std::uint64_t generation() override { return generation_; }
  // Takes the next wake from the script and returns at once, without sleeping, so the deadline is
  // only measured. Getting back the generation passed in means no change; a higher one means the
  // stamp should be read again.
  std::uint64_t waitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) override {
    // Read on entry, so the figure is at most the wait the handler asked for: time lost on the way
    // can only shorten it and cannot break the upper bound the test checks.
    longestWait = std::max(longestWait, deadline - std::chrono::steady_clock::now());
    // Sampled here because the count falls back once the handler returns.
    openWhileStreaming = streams_.open();
    if (next_ == wakes_.size()) {
      // The closed peer is what ends the handler's loop. The unchanged generation keeps this last
      // call from looking like one more change.
      reply_.peerGone = true;
      return seen;
    }
    const auto& wake = wakes_[next_++];
    if (!wake.changed) return seen;
    current_ = {wake.stamp, {wake.error}};
    // Goes up even when the stamp given is the same as before, which is how a test plays a change
    // that must not send an event. The first change gives 8.
    return ++generation_;
  }

  int stamps = 0;
  std::chrono::steady_clock::duration longestWait{};
  std::size_t openWhileStreaming = 0;

 private:
  platform::Result<std::string> current_;
  std::vector<Wake> wakes_;
  std::size_t next_ = 0;
  std::uint64_t generation_ = 7;
  platform::ReplyRecorder& reply_;
  const service::EventStreams& streams_;
};

// One event as it goes over the wire: the stamp stands in double quotes as a JSON string, and the
// blank line ends the event.
std::string event(const std::string& stamp) { return "event: stamp\ndata: \"" + stamp + "\"\n\n"; }
// A line that begins with a colon is a comment in the event stream format, so clients get traffic
// but no event.
const std::string heartbeat = ": \n\n";

TEST(StreamEvents, SendsTheStampAtOnceThenEachNewOneAndHeartbeatsBetween) {
  static const struct {
    const char* name;
    // One hour is never reached, since the script does not sleep, so those cases show no
    // heartbeat. Zero makes one due at each wake that sends no event.
    std::chrono::milliseconds heartbeat;
    std::vector<Wake> wakes;
    // The entire body in order. In the last case the quiet wake gives a heartbeat, the change to
    // stampB gives its event and no heartbeat, and the repeated stampB, which sends no event,
    // gives a heartbeat again.
    std::string body;
  } cases[] = {
      {"nothing changes", 1h, {quiet, quiet, quiet}, event(stampA)},
      {"each change", 1h, {changedTo(stampB), quiet, changedTo(stampC)}, event(stampA) + event(stampB) + event(stampC)},
      // An event may have changed nothing the stamp holds: no event then.
      {"a wake with the same stamp", 1h, {changedTo(stampA), changedTo(stampB), changedTo(stampB)},
       event(stampA) + event(stampB)},
      {"back to an earlier stamp", 1h, {changedTo(stampB), changedTo(stampA)},
       event(stampA) + event(stampB) + event(stampA)},
      {"a heartbeat at every quiet wake once it is due", 0ms, {quiet, quiet},
       event(stampA) + heartbeat + heartbeat},
      {"an event puts the heartbeat off", 0ms, {quiet, changedTo(stampB), changedTo(stampB)},
       event(stampA) + heartbeat + event(stampB) + heartbeat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::EventStreams streams({.heartbeat = c.heartbeat});
    platform::ReplyRecorder reply;
    ScriptedStamps stamps(stampA, c.wakes, reply, streams);
    service::streamEventsFrom(reply, signedEvents(), settings, streams, stamps);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_FALSE(reply.aborted);
    // The first event went out with the head, before any wait.
    EXPECT_EQ(reply.flushes, 1);
    const struct {
      const char* name;
      const char* value;
    } fields[] = {
        {"Content-Type", "text/event-stream"},
        {"Cache-Control", "no-store"},
        {"X-Accel-Buffering", "no"},
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "GET, OPTIONS"},
    };
    for (const auto& f : fields) {
      const auto* got = reply.sent.get(f.name);
      ASSERT_NE(got, nullptr) << f.name;
      EXPECT_EQ(*got, f.value) << f.name;
    }
    // No wait is long enough to miss a closed peer by more than a second.
    EXPECT_LE(stamps.longestWait, service::PeerCheck);
    EXPECT_EQ(stamps.openWhileStreaming, 1u);
    EXPECT_EQ(streams.open(), 0u);
  }
}

// The head with status 200 is already sent when the second change fails, so the failure can show
// only as an aborted reply. The error text must not appear in the body.
TEST(StreamEvents, AFailingStampEndsTheStreamAsAFailure) {
  service::EventStreams streams;
  platform::ReplyRecorder reply;
  ScriptedStamps stamps(stampA, {changedTo(stampB), Wake{true, {}, "cannot open /fonts: Too many open files"}},
                        reply, streams);
  service::streamEventsFrom(reply, signedEvents(), settings, streams, stamps);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, event(stampA) + event(stampB));
  EXPECT_TRUE(reply.aborted);
  EXPECT_EQ(streams.open(), 0u);
}

TEST(StreamEvents, RefusalsAreTheReadableErrorReply) {
  const platform::Request unsignedRequest{"GET", "/font/events", "t=1&r=q&s=00"};
  static const struct {
    const char* name;
    bool signedRequest;
    // Places taken before the call; MaxEventStreams of them fill a default EventStreams.
    std::size_t alreadyOpen;
    std::string firstError;
    std::string body;  // empty: whatever the signature check says
  } cases[] = {
      {"not signed", false, 0, {}, {}},
      {"signed, but every stream is taken", true, service::MaxEventStreams, {},
       "too many event streams are open: at most 64\n"},
      {"not signed, and every stream taken", false, service::MaxEventStreams, {}, {}},
      {"the first stamp fails", true, 0, "cannot open /fonts: Permission denied",
       "cannot open /fonts: Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::EventStreams streams;
    // The slots must stay alive through the call, as destroying one gives its place back.
    std::vector<service::EventStreams::Slot> held;
    for (std::size_t i = 0; i < c.alreadyOpen; ++i) held.push_back(streams.take());
    platform::ReplyRecorder reply;
    ScriptedStamps stamps(stampA, {}, reply, streams);
    service::StampSource* source = &stamps;
    struct FailingFirst final : service::StampSource {
      std::string error;
      platform::Result<std::string> stamp() override { return {{}, {error}}; }
      std::uint64_t generation() override { return 0; }
      std::uint64_t waitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point) override { return seen; }
    } failingFirst;
    failingFirst.error = c.firstError;
    if (!c.firstError.empty()) source = &failingFirst;
    service::streamEventsFrom(reply, c.signedRequest ? signedEvents() : unsignedRequest, settings, streams, *source);
    EXPECT_EQ(reply.status, 500);
    EXPECT_FALSE(reply.body.empty());
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    ASSERT_NE(reply.sent.get("Content-Type"), nullptr);
    EXPECT_EQ(*reply.sent.get("Content-Type"), "text/plain; charset=utf-8");
    ASSERT_NE(reply.sent.get("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(reply.flushes, 0);
    // Nothing was stamped past a refusal, and a refused stream holds no place.
    EXPECT_EQ(stamps.stamps, 0);
    EXPECT_EQ(streams.open(), c.alreadyOpen);
  }
}

TEST(EventStreams, TakesUpToItsLimitAndGivesPlacesBack) {
  service::EventStreams streams({.maxStreams = 3});
  std::vector<service::EventStreams::Slot> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(streams.take());
    EXPECT_TRUE(held.back());
  }
  // A slot beyond the limit tests false, and destroying it at the end of this statement gives back
  // no place: the count stays 3.
  EXPECT_FALSE(streams.take());
  EXPECT_EQ(streams.open(), 3u);
  held.pop_back();
  EXPECT_EQ(streams.open(), 2u);
  auto again = streams.take();
  EXPECT_TRUE(again);
  // A slot moved keeps one place, given back once.
  auto moved = std::move(again);
  // Two places are in held and one is in moved; the emptied again counts for none.
  EXPECT_EQ(streams.open(), 3u);
  // Gives back the two places in held, so the one in moved is left.
  held.clear();
  EXPECT_EQ(streams.open(), 1u);
}

}  // namespace
