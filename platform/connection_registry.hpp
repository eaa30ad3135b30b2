#pragma once

// The open connections of one server, so that their number can be capped:
// which are idle and since when, which are stalled in a write and since
// when, and a way to close one from another thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace platform::wire {

// How long a writer must have waited for its peer before the cap may close
// it: a healthy download waits for its peer now and then, but briefly.
inline constexpr std::chrono::milliseconds StallGrace{250};

class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
  enum class State { idle, busy, stalled };
  struct Slot {
    int fd;
    State state = State::idle;  // in the list of that state
    bool closing = false;       // shut down to make room; still open until its entry goes
    std::chrono::steady_clock::time_point stalledSince{};
  };

 public:
  // One registered connection, idle from the start. Destroyed before the
  // socket is closed, so that the registry never shuts down a descriptor
  // number that has since been reused.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

    // A request has begun: until becomeIdle(), the connection is never
    // closed to make room, except while stalled. False when it was closed
    // already: the connection must end.
    [[nodiscard]] bool startRequest();
    // Waiting for the next request: idle from now, or still idle since it
    // was registered or last became so.
    void becomeIdle();
    // A write waits for the peer to take bytes: until endStall(), the
    // connection may be closed to make room when none is idle. False when
    // it was closed already.
    [[nodiscard]] bool startStall();
    // The peer took bytes, or the write gave up. False when the connection
    // was closed meanwhile.
    [[nodiscard]] bool endStall();

   private:
    friend class ConnectionRegistry;
    Entry(std::shared_ptr<ConnectionRegistry> registry, std::list<Slot>::iterator slot)
        : registry_(std::move(registry)), slot_(slot) {}
    void release() noexcept;
    void moveTo(State state);

    std::shared_ptr<ConnectionRegistry> registry_;
    std::list<Slot>::iterator slot_;
  };

  struct Counts {
    std::size_t open = 0;
    std::size_t idle = 0;
    std::size_t stalled = 0;
    bool waitingForRoom = false;  // makeRoom() waits for one to end
  };

  // Held by a shared_ptr (make_shared), which every entry shares.
  explicit ConnectionRegistry(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}

  [[nodiscard]] std::size_t cap() const noexcept { return cap_; }
  [[nodiscard]] std::size_t size();
  [[nodiscard]] Counts counts();

  // Returns once fewer than cap connections are open. While cap are, the
  // one idle the longest is shut down (SHUT_RDWR wakes its thread, which
  // then ends it), or while none is idle the one stalled the longest in a
  // write once it has been for StallGrace, one at a time; while none is
  // either, it waits for one to end, become idle or stall.
  void makeRoom();

  // Registers the connection on the socket fd.
  [[nodiscard]] Entry add(int fd);

 private:
  std::list<Slot>& listOf(State state) noexcept;

  const std::size_t cap_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Idle connections, the longest idle first; stalled ones, the longest
  // stalled first; the rest are busy or closing.
  std::list<Slot> idle_;
  std::list<Slot> stalled_;
  std::list<Slot> busy_;
  std::size_t closing_ = 0;
  bool waiting_ = false;
};

}  // namespace platform::wire
