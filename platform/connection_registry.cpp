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
    (slot_->idle ? registry_->idle_ : registry_->busy_).erase(slot_);
  }
  registry_->changed_.notify_all();
  registry_.reset();
}

bool ConnectionRegistry::Entry::startRequest() {
  const std::lock_guard lock(registry_->mutex_);
  if (slot_->closing) return false;
  if (slot_->idle) registry_->busy_.splice(registry_->busy_.end(), registry_->idle_, slot_);
  slot_->idle = false;
  return true;
}

void ConnectionRegistry::Entry::becomeIdle() {
  {
    const std::lock_guard lock(registry_->mutex_);
    if (slot_->closing || slot_->idle) return;
    registry_->idle_.splice(registry_->idle_.end(), registry_->busy_, slot_);
    slot_->idle = true;
  }
  registry_->changed_.notify_all();
}

std::size_t ConnectionRegistry::size() {
  const std::lock_guard lock(mutex_);
  return idle_.size() + busy_.size();
}

void ConnectionRegistry::makeRoom() {
  std::unique_lock lock(mutex_);
  while (idle_.size() + busy_.size() >= cap_) {
    if (closing_ == 0 && !idle_.empty()) {
      const auto longest = idle_.begin();
      longest->closing = true;
      longest->idle = false;
      ++closing_;
      (void)::shutdown(longest->fd, SHUT_RDWR);
      busy_.splice(busy_.end(), idle_, longest);
    }
    changed_.wait(lock);
  }
}

ConnectionRegistry::Entry ConnectionRegistry::add(int fd) {
  const std::lock_guard lock(mutex_);
  idle_.push_back(Slot{fd});
  return Entry(shared_from_this(), std::prev(idle_.end()));
}

}  // namespace platform::wire
