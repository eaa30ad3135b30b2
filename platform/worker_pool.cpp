#include "platform/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

namespace platform {

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void WorkerPool::forEach(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  // Shared with the helper jobs, which may be taken from the queue only
  // after the caller has finished: they then find the batch closed and
  // leave fn, which lives on the caller's stack, alone.
  struct Batch {
    std::atomic<std::size_t> next{0};
    std::size_t n = 0;
    const std::function<void(std::size_t)>* fn = nullptr;
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
    bool closed = false;
  };
  auto batch = std::make_shared<Batch>();
  batch->n = n;
  batch->fn = &fn;

  const auto drain = [](Batch& b) {
    for (std::size_t i; (i = b.next.fetch_add(1, std::memory_order_relaxed)) < b.n;) (*b.fn)(i);
  };
  const std::size_t helpers = std::min(threads_.size(), n - 1);
  if (helpers > 0) {
    {
      std::lock_guard lock(mutex_);
      for (std::size_t h = 0; h < helpers; ++h)
        jobs_.emplace_back([batch, drain] {
          {
            std::lock_guard lock(batch->mutex);
            if (batch->closed) return;
            ++batch->running;
          }
          drain(*batch);
          std::lock_guard lock(batch->mutex);
          if (--batch->running == 0) batch->idle.notify_all();
        });
    }
    wake_.notify_all();
  }

  drain(*batch);
  std::unique_lock lock(batch->mutex);
  batch->closed = true;
  batch->idle.wait(lock, [&] { return batch->running == 0; });
}

}  // namespace platform
