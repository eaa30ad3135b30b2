#pragma once

#include <array>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

// A fixed set of threads shared by every request of the process. Work is
// handed out an index at a time, so one slow file never holds up the rest,
// and the calling thread always takes part: a request makes progress even
// when every worker is busy with other requests.
class WorkerPool {
 public:
  // Tells the pool that items [0, count) may now be taken; count never
  // goes down.
  using Announce = std::function<void(std::size_t count)>;

  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  [[nodiscard]] std::size_t size() const noexcept { return threads_.size(); }

  // Calls fn(i) for every i in [0, n), on the pool's threads and on the
  // caller's, and returns when all calls are done. An exception of fn ends
  // the call as forEachAnnounced's does.
  void forEach(std::size_t n, const std::function<void(std::size_t)>& fn);

  // How many of the pool's threads one call keeps at work: at most most,
  // and one for every backlog items announced and not yet taken (one while
  // there are fewer): items so light that a few threads keep up with their
  // producer gain nothing from waking more, unless they pile up.
  struct Helpers {
    Helpers(std::size_t most = std::numeric_limits<std::size_t>::max(), std::size_t backlog = 1) noexcept
        : Most(most), Backlog(backlog ? backlog : 1) {}
    std::size_t Most;
    std::size_t Backlog;
  };

  // Calls produce on the caller's thread; while it runs, the pool's threads
  // call fn(i) for the items it has announced, and once it returns the
  // caller joins them. Returns when fn has been called once for every
  // announced item. No pool thread waits for produce: a thread that finds
  // nothing announced goes back to the pool. As many of the pool's threads
  // take part as helpers allows. If produce or fn throws, on any thread, no
  // item is taken after it, the calls under way end, and the first
  // exception comes out of this call once no pool thread is on fn (the
  // caller's own comes first; a helper's is rethrown here).
  void forEachAnnounced(const std::function<void(const Announce&)>& produce,
                        const std::function<void(std::size_t)>& fn, Helpers helpers = {});

  // Runs job once on a thread of the pool's own that runs nothing else,
  // after the jobs posted before it, and returns at once: a posted job
  // never waits for threads busy with forEach. Jobs still queued when the
  // pool is destroyed run before it is gone. job must not throw. Throws
  // std::bad_alloc, job then destroyed without having run. With no
  // threads, job runs here.
  void post(std::function<void()> job);

 private:
  struct Batch;
  // Closes batch when the call leaves, however it leaves, and waits for the
  // helpers still on fn.
  struct Closing {
    Batch& batch;
    ~Closing();
  };

  void run();
  void runPosted();
  void recruit(const std::shared_ptr<Batch>& batch, std::size_t limit);
  void help(const std::shared_ptr<Batch>& batch);

  std::size_t helperLimit_;  // the most threads one call keeps at work
  std::latch heapsTaken_;    // by every thread of the pool, before it is handed out
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;

  std::mutex postedMutex_;
  std::condition_variable postedWake_;
  std::deque<std::function<void()>> posted_;
  bool postedStopping_ = false;
  std::thread postedThread_;  // none without threads
};

// Elements appended by one thread and read, once announced, by others: an
// element never moves, so no reader needs a lock. Only the appending thread
// may call pushBack; it must announce an element only after writing it.
// Room is taken a block at a time but an element is made only when it is
// appended, so the unused end of the last block costs no memory.
template <class T>
class AppendOnlyArray {
 public:
  AppendOnlyArray() = default;
  AppendOnlyArray(const AppendOnlyArray&) = delete;
  AppendOnlyArray& operator=(const AppendOnlyArray&) = delete;
  AppendOnlyArray(AppendOnlyArray&& other) noexcept
      : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {}
  AppendOnlyArray& operator=(AppendOnlyArray&& other) noexcept {
    if (this != &other) {
      destroyAll();
      blocks_ = std::move(other.blocks_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~AppendOnlyArray() { destroyAll(); }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  T& pushBack(T value) {
    const auto [block, offset] = locate(size_);
    if (!blocks_[block]) {
      void* room = ::operator new(sizeof(T) * (FirstBlock << block), std::align_val_t{alignof(T)});
      blocks_[block].reset(static_cast<T*>(room));
    }
    T* slot = ::new (static_cast<void*>(blocks_[block].get() + offset)) T(std::move(value));
    ++size_;
    return *slot;
  }

  [[nodiscard]] T& operator[](std::size_t i) noexcept {
    const auto [block, offset] = locate(i);
    return blocks_[block].get()[offset];
  }

 private:
  // Block b holds FirstBlock << b elements, so a few blocks hold any count.
  static constexpr std::size_t FirstBlock = 64;

  struct Place {
    std::size_t block;
    std::size_t offset;
  };
  static Place locate(std::size_t i) noexcept {
    const std::size_t block = static_cast<std::size_t>(std::bit_width(i / FirstBlock + 1)) - 1;
    return {block, i - FirstBlock * ((std::size_t{1} << block) - 1)};
  }

  struct Release {
    void operator()(T* block) const noexcept { ::operator delete(block, std::align_val_t{alignof(T)}); }
  };

  void destroyAll() noexcept {
    for (std::size_t i = 0; i < size_; ++i) (*this)[i].~T();
    size_ = 0;
  }

  std::array<std::unique_ptr<T, Release>, 48> blocks_;
  std::size_t size_ = 0;
};

}  // namespace platform
