#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

// A fixed set of threads shared by every request of the process. Work is
// handed out an index at a time, so one slow file never holds up the rest,
// and the calling thread always takes part: a request makes progress even
// when every worker is busy with other requests.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  [[nodiscard]] std::size_t size() const noexcept { return threads_.size(); }

  // Calls fn(i) for every i in [0, n), on the pool's threads and on the
  // caller's, and returns when all calls are done. fn must not throw.
  void forEach(std::size_t n, const std::function<void(std::size_t)>& fn);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace platform
