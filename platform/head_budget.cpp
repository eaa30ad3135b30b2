/*
 * Shares a byte budget among holds in order of arrival. A hold that cannot grow at once queues a
 * ticket and waits until it is first and fits, or its deadline passes.
 */
#include "head_budget.hpp"

namespace platform::wire {

bool HeadBudget::Hold::grow(std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
  if (bytes <= bytes_) return true;
  if (!budget_) return false;
  auto& budget = *budget_;
  const std::size_t more = bytes - bytes_;
  std::unique_lock lock(budget.mutex_);
  const auto fits = [&] { return budget.held_ + more <= budget.bytes_ || (budget.held_ == 0 && bytes_ == 0); };
  // A non-empty queue makes even a small request wait, so it cannot overtake a large one.
  if (budget.queue_.empty() && fits()) {
    budget.held_ += more;
    bytes_ = bytes;
    return true;
  }
  const auto ticket = budget.queue_.insert(budget.queue_.end(), budget.nextTicket_++);
  const bool granted =
      budget.changed_.wait_until(lock, deadline, [&] { return budget.queue_.begin() == ticket && fits(); });
  // Removed on timeout too, or the ticket would block those behind it.
  budget.queue_.erase(ticket);
  if (granted) {
    budget.held_ += more;
    bytes_ = bytes;
  }
  lock.unlock();
  // The next in turn may fit in what is left, or be first now.
  budget.changed_.notify_all();
  return granted;
}

void HeadBudget::Hold::shrinkTo(std::size_t bytes) noexcept {
  if (bytes >= bytes_ || !budget_) return;
  {
    const std::lock_guard lock(budget_->mutex_);
    budget_->held_ -= bytes_ - bytes;
    bytes_ = bytes;
  }
  budget_->changed_.notify_all();
}

HeadBudget::Counts HeadBudget::counts() {
  const std::lock_guard lock(mutex_);
  return {held_, queue_.size()};
}

}  // namespace platform::wire
