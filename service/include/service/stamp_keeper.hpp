#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "platform/error.hpp"

namespace platform {
class WorkerPool;
}

namespace service {

// The stamp of the font directories, kept between requests while the
// system's file events (inotify on Linux) say that nothing it covers has
// changed. Every directory the walk enters is watched, a font directory
// that does not exist yet through its nearest existing ancestor; no link
// below a font directory is followed, and files reached through links are
// stated again for every stamp, since their targets may lie outside every
// watch. Where a watch cannot be placed (the watch limit, a file system
// without reliable events: NFS, CIFS, FUSE), or the event queue overflowed,
// every stamp is a walk, as without a keeper, and that is said once on
// standard error. A stamp is always what a fresh walk would give.
class StampKeeper {
 public:
  struct Options {
    // The most watches this keeper places; past it, it falls back to the
    // walk. A test setting: the system's own limit applies anyway.
    std::size_t maxWatches = std::numeric_limits<std::size_t>::max();
  };

  // pool: for the walks, as stampFontDirectories takes it; must outlive the
  // keeper. Places no watch until the first stamp.
  // (Two constructors: a default argument of a nested type with member
  // initializers does not compile inside the class.)
  explicit StampKeeper(platform::WorkerPool* pool);
  StampKeeper(platform::WorkerPool* pool, Options options);
  ~StampKeeper();
  StampKeeper(const StampKeeper&) = delete;
  StampKeeper& operator=(const StampKeeper&) = delete;

  // The stamp now. The queue of events is read first, on the calling
  // thread, so a change that has returned before this call is always in
  // its answer. Errors: as stampFontDirectories'.
  [[nodiscard]] platform::Result<std::string> stamp();

  // Waits until an event may have changed the stamp after generation seen
  // (events within about 100 ms taken together), or until deadline; returns
  // the generation then, which equals seen when nothing happened. While
  // falling back to the walk, a new generation comes every FallbackPoll, so
  // that a waiter stamps by walking as often as a polling page would.
  [[nodiscard]] std::uint64_t waitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);

  // The generation now, for a waiter's first wait.
  [[nodiscard]] std::uint64_t generation() const;

  // Whether the stamps come from the watches (false: every stamp walks).
  [[nodiscard]] bool watching() const;

  // Watches in use, for the bench and the tests.
  [[nodiscard]] std::size_t watchCount() const;

  static constexpr std::chrono::seconds FallbackPoll{2};

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace service
