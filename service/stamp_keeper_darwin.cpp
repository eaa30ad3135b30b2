// The keeper of the stamp on macOS: every stamp walks, as without a
// keeper, and a waiter is told to look again every FallbackPoll, as often
// as a polling page would. (FSEvents report late, which would let a kept
// stamp lag behind a change that has returned.)
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "service/stamp_keeper.hpp"
#include "service/validator.hpp"

namespace service {

struct StampKeeper::State {
  platform::WorkerPool* Pool;
  std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
  std::mutex Mutex;
  std::condition_variable Never;  // nothing but the clock moves the generation

  std::uint64_t generationAt(std::chrono::steady_clock::time_point when) const {
    return static_cast<std::uint64_t>((when - Start) / FallbackPoll);
  }
};

StampKeeper::StampKeeper(platform::WorkerPool* pool) : StampKeeper(pool, Options{}) {}

StampKeeper::StampKeeper(platform::WorkerPool* pool, Options /*options*/) : state_(std::make_unique<State>()) {
  state_->Pool = pool;
}

StampKeeper::~StampKeeper() = default;

platform::Result<std::string> StampKeeper::stamp() { return stampFontDirectories(state_->Pool); }

std::uint64_t StampKeeper::waitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock lock(s.Mutex);
  const auto next = s.Start + FallbackPoll * static_cast<std::chrono::steady_clock::rep>(seen + 1);
  const auto until = std::min(deadline, next);
  while (std::chrono::steady_clock::now() < until) s.Never.wait_until(lock, until);
  return s.generationAt(std::chrono::steady_clock::now());
}

std::uint64_t StampKeeper::generation() const { return state_->generationAt(std::chrono::steady_clock::now()); }

bool StampKeeper::watching() const { return false; }

std::size_t StampKeeper::watchCount() const { return 0; }

}  // namespace service
