#include "walk_queue.hpp"

#include <algorithm>
#include <iterator>
#include <new>

namespace bench::floor {

namespace {

// Files per task at most: enough that a thread seldom comes back for more
// while there are many, few enough that the last ones spread over all.
constexpr std::size_t maxTaskFiles = 32;

}  // namespace

void WalkQueue::Start(const std::vector<std::string>& roots, std::size_t takers) {
  const std::lock_guard lock(mutex_);
  takers_ = takers ? takers : 1;
  directories_.assign(roots.rbegin(), roots.rend());
  files_.clear();
  nextFile_ = 0;
  listing_ = 0;
}

bool WalkQueue::Take(Task& task) {
  task.Directory.clear();
  task.Files.clear();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!directories_.empty()) {
      task.Directory = std::move(directories_.back());
      directories_.pop_back();
      ++listing_;
      return true;
    }
    if (const std::size_t left = files_.size() - nextFile_) {
      const std::size_t count = std::clamp<std::size_t>(left / takers_, 1, maxTaskFiles);
      const auto first = files_.begin() + static_cast<std::ptrdiff_t>(nextFile_);
      const auto last = first + static_cast<std::ptrdiff_t>(count);
      task.Files.assign(std::make_move_iterator(first), std::make_move_iterator(last));
      nextFile_ += count;
      if (nextFile_ == files_.size()) {
        files_.clear();
        nextFile_ = 0;
      }
      return true;
    }
    if (listing_ == 0) return false;
    ++waiting_;
    ready_.wait(lock);
    --waiting_;
  }
}

std::size_t WalkQueue::Listed(std::vector<std::string>& directories, std::vector<std::string>& files) noexcept {
  std::size_t lost = 0;
  {
    const std::lock_guard lock(mutex_);
    try {
      directories_.insert(directories_.end(), std::make_move_iterator(directories.begin()),
                          std::make_move_iterator(directories.end()));
    } catch (const std::bad_alloc&) {
      lost += directories.size();
    }
    try {
      files_.insert(files_.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    } catch (const std::bad_alloc&) {
      lost += files.size();
    }
    --listing_;
    // Waiters wake for the new work, or, after the last listing, to end.
    if (waiting_) ready_.notify_all();
  }
  directories.clear();
  files.clear();
  return lost;
}

}  // namespace bench::floor
