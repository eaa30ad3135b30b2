#include "connection_registry.hpp"

#include <sys/socket.h>

#include <utility>

namespace platform::wire {

ConnectionRegistry::Entry::Entry(Entry&& other) noexcept
    : registry_(std::move(other.registry_)), slot_(other.slot_) {}

ConnectionRegistry::Entry& ConnectionRegistry::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    slot_ = other.slot_;
  }
  return *this;
}

ConnectionRegistry::Entry::~Entry() { release(); }

void ConnectionRegistry::Entry::release() noexcept {
  if (!registry_) return;
  {
    const std::lock_guard lock(registry_->mutex_);
    if (slot_->closing) --registry_->closing_;
    registry_->listOf(slot_->state).erase(slot_);
  }
  registry_->changed_.notify_all();
  registry_.reset();
}

// Called with the lock held; the new state's list keeps the longest in it
// first.
void ConnectionRegistry::Entry::moveTo(State state) {
  auto& to = registry_->listOf(state);
  to.splice(to.end(), registry_->listOf(slot_->state), slot_);
  slot_->state = state;
}

bool ConnectionRegistry::Entry::startRequest() {
  const std::lock_guard lock(registry_->mutex_);
  if (slot_->closing) return false;
  moveTo(State::busy);
  return true;
}

void ConnectionRegistry::Entry::becomeIdle() {
  {
    const std::lock_guard lock(registry_->mutex_);
    if (slot_->closing || slot_->state == State::idle) return;
    moveTo(State::idle);
  }
  registry_->changed_.notify_all();
}

bool ConnectionRegistry::Entry::startStall() {
  {
    const std::lock_guard lock(registry_->mutex_);
    if (slot_->closing) return false;
    moveTo(State::stalled);
    slot_->stalledSince = std::chrono::steady_clock::now();
  }
  registry_->changed_.notify_all();
  return true;
}

bool ConnectionRegistry::Entry::endStall() {
  const std::lock_guard lock(registry_->mutex_);
  if (slot_->closing) return false;
  moveTo(State::busy);
  return true;
}

std::list<ConnectionRegistry::Slot>& ConnectionRegistry::listOf(State state) noexcept {
  switch (state) {
    case State::idle: return idle_;
    case State::stalled: return stalled_;
    case State::busy: break;
  }
  return busy_;
}

std::size_t ConnectionRegistry::size() {
  const std::lock_guard lock(mutex_);
  return idle_.size() + stalled_.size() + busy_.size();
}

ConnectionRegistry::Counts ConnectionRegistry::counts() {
  const std::lock_guard lock(mutex_);
  return {idle_.size() + stalled_.size() + busy_.size(), idle_.size(), stalled_.size(), waiting_};
}

void ConnectionRegistry::makeRoom() {
  std::unique_lock lock(mutex_);
  while (idle_.size() + stalled_.size() + busy_.size() >= cap_) {
    // An idle connection loses nothing; a stalled writer's peer has
    // stopped taking its reply.
    std::list<Slot>* from = nullptr;
    auto wakeAt = std::chrono::steady_clock::time_point::max();
    if (closing_ == 0 && !idle_.empty()) {
      from = &idle_;
    } else if (closing_ == 0 && !stalled_.empty()) {
      wakeAt = stalled_.front().stalledSince + StallGrace;
      if (std::chrono::steady_clock::now() >= wakeAt) from = &stalled_;
    }
    if (from) {
      const auto longest = from->begin();
      longest->closing = true;
      longest->state = State::busy;
      ++closing_;
      (void)::shutdown(longest->fd, SHUT_RDWR);
      busy_.splice(busy_.end(), *from, longest);
      wakeAt = std::chrono::steady_clock::time_point::max();
    }
    waiting_ = true;
    if (wakeAt == std::chrono::steady_clock::time_point::max())
      changed_.wait(lock);
    else
      (void)changed_.wait_until(lock, wakeAt);
    waiting_ = false;
  }
}

ConnectionRegistry::Entry ConnectionRegistry::add(int fd) {
  const std::lock_guard lock(mutex_);
  idle_.push_back(Slot{fd});
  return Entry(shared_from_this(), std::prev(idle_.end()));
}

}  // namespace platform::wire
