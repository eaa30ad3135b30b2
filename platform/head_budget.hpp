#pragma once

// What the read buffers of all of a server's connections may hold of
// request heads beyond the room each connection has of its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace platform::wire {

class HeadBudget : public std::enable_shared_from_this<HeadBudget> {
 public:
  // Bytes a connection holds of the budget; none at first, and none once
  // destroyed. Used by the connection's own thread only.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(std::shared_ptr<HeadBudget> budget) : budget_(std::move(budget)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { shrinkTo(0); }

    [[nodiscard]] std::size_t bytes() const noexcept { return bytes_; }
    // Holds bytes from now on. Growing waits, in turn with the connections
    // that wait already, until the budget has room or deadline passes
    // (false, holding what it held); a connection that holds nothing is
    // given room once nothing else is held, whatever its size.
    [[nodiscard]] bool grow(std::size_t bytes, std::chrono::steady_clock::time_point deadline);
    // Holds at most bytes from now on.
    void shrinkTo(std::size_t bytes) noexcept;

   private:
    std::shared_ptr<HeadBudget> budget_;
    std::size_t bytes_ = 0;
  };

  struct Counts {
    std::size_t held = 0;
    std::size_t waiting = 0;
  };

  // Held by a shared_ptr (make_shared), which every hold shares.
  explicit HeadBudget(std::size_t bytes) : bytes_(bytes) {}

  [[nodiscard]] Hold hold() { return Hold(shared_from_this()); }
  [[nodiscard]] Counts counts();

 private:
  const std::size_t bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  // Tickets of the holds waiting for room, first come first.
  std::list<std::uint64_t> queue_;
  std::uint64_t nextTicket_ = 0;
};

}  // namespace platform::wire
