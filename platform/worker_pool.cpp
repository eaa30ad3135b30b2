#include "platform/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>

#include "platform/process.hpp"

namespace platform {

// One forEach call's state, shared with its helper jobs. A job may be taken
// from the queue only after the caller has finished: it then finds the batch
// closed and leaves fn, which lives on the caller's stack, alone. The call
// closes the batch and waits for its running helpers however it ends, an
// exception included, so that none is left on fn once its frame is gone.
struct WorkerPool::Batch {
  const std::function<void(std::size_t)>* fn = nullptr;
  std::size_t helperLimit = 0;            // the most helper jobs at once
  std::size_t backlogPerHelper = 1;       // untaken items that call for each one
  std::atomic<std::size_t> next{0};       // the first item not yet taken
  std::atomic<std::size_t> announced{0};  // items [0, announced) may be taken
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t helpers = 0;  // helper jobs queued or running
  std::size_t running = 0;  // helper jobs that may still call fn
  bool closed = false;
  std::exception_ptr thrown;  // the first exception of fn on a helper
};

namespace {

constexpr std::chrono::milliseconds idleBeforeRelease{50};

// Stored in a batch's next, it leaves nothing to take, whatever has been
// announced: a batch that has met an exception takes no more items.
constexpr std::size_t noneLeft = std::numeric_limits<std::size_t>::max();

// Takes the next announced item, if there is one.
bool take(std::atomic<std::size_t>& next, const std::atomic<std::size_t>& announced, std::size_t& item) {
  item = next.load(std::memory_order_relaxed);
  // Acquire: the item's data was written before it was announced.
  while (item < announced.load(std::memory_order_acquire)) {
    if (next.compare_exchange_weak(item, item + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
      return true;
  }
  return false;
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads)
    // The caller works too, so one helper fewer than processors keeps each
    // busy; more only take turns on the same processors.
    : helperLimit_(std::min(threads, UsableProcessors() - 1)),
      heapsTaken_(static_cast<std::ptrdiff_t>(threads ? threads + 1 : 0)) {
  threads_.reserve(threads);
  // Each thread takes its heap before the pool is handed out, and so
  // before any thread that comes and goes exists to take one of theirs.
  const auto takeHeap = [this] {
    TakeThreadHeap();
    heapsTaken_.count_down();
  };
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, takeHeap] {
    takeHeap();
    run();
  });
  if (threads) postedThread_ = std::thread([this, takeHeap] {
    takeHeap();
    runPosted();
  });
  heapsTaken_.wait();
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  {
    std::lock_guard lock(postedMutex_);
    postedStopping_ = true;
  }
  postedWake_.notify_all();
  if (postedThread_.joinable()) postedThread_.join();
}

void WorkerPool::runPosted() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(postedMutex_);
      postedWake_.wait(lock, [this] { return postedStopping_ || !posted_.empty(); });
      if (posted_.empty()) return;
      job = std::move(posted_.front());
      posted_.pop_front();
    }
    job();
  }
}

void WorkerPool::run() {
  const auto ready = [this] { return stopping_ || !jobs_.empty(); };
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // A thread that has been idle a while gives back what its jobs left
      // free in its heap; not sooner, so that a busy pool keeps its pages.
      if (!wake_.wait_for(lock, idleBeforeRelease, ready)) {
        lock.unlock();
        ReleaseThreadFreeMemory();
        lock.lock();
        wake_.wait(lock, ready);
      }
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

// Queues helper jobs until as many are queued or running as there are
// untaken items or pool threads, whichever is fewer; at most limit now.
void WorkerPool::recruit(const std::shared_ptr<Batch>& batch, std::size_t limit) {
  std::size_t add = 0;
  {
    std::lock_guard lock(batch->mutex);
    if (batch->closed) return;
    const std::size_t announced = batch->announced.load(), next = batch->next.load();
    const std::size_t untaken = announced > next ? announced - next : 0;
    const std::size_t byBacklog = untaken == 0 ? 0 : std::max<std::size_t>(1, untaken / batch->backlogPerHelper);
    const std::size_t wanted = std::min(batch->helperLimit, byBacklog);
    if (wanted > batch->helpers) add = std::min(limit, wanted - batch->helpers);
    batch->helpers += add;
  }
  if (add == 0) return;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < add; ++i) jobs_.emplace_back([this, batch] { help(batch); });
  }
  // One wake-up per job: waking every idle thread for a few jobs costs each
  // of them a trip through the scheduler for nothing.
  for (std::size_t i = 0; i < add; ++i) wake_.notify_one();
}

void WorkerPool::help(const std::shared_ptr<Batch>& batch) {
  {
    std::lock_guard lock(batch->mutex);
    if (batch->closed) return;
    ++batch->running;
  }
  // Each helper that starts brings in the others the batch wants, so that
  // the thread announcing pays for one wake-up at most.
  recruit(batch, std::numeric_limits<std::size_t>::max());
  for (;;) {
    try {
      for (std::size_t i; take(batch->next, batch->announced, i);) (*batch->fn)(i);
    } catch (...) {
      // Carried to the caller, which rethrows it once no helper is left.
      const std::lock_guard lock(batch->mutex);
      if (!batch->thrown) batch->thrown = std::current_exception();
      batch->next.store(noneLeft);
    }
    std::lock_guard lock(batch->mutex);
    // Announcing and leaving both happen under the lock: an announcement
    // either is seen here or finds this helper gone and recruits another.
    if (batch->next.load() < batch->announced.load()) continue;
    --batch->helpers;
    if (--batch->running == 0) batch->idle.notify_all();
    return;
  }
}

void WorkerPool::forEachAnnounced(const std::function<void(const Announce&)>& produce,
                                  const std::function<void(std::size_t)>& fn, Helpers helpers) {
  auto batch = std::make_shared<Batch>();
  batch->fn = &fn;
  batch->helperLimit = std::min(helperLimit_, helpers.Most);
  batch->backlogPerHelper = helpers.Backlog;
  const Announce announce = [&](std::size_t count) {
    {
      std::lock_guard lock(batch->mutex);
      if (count <= batch->announced.load()) return;
      batch->announced.store(count, std::memory_order_release);
    }
    recruit(batch, 1);
  };
  {
    const Closing closing{*batch};
    produce(announce);
    for (std::size_t i; take(batch->next, batch->announced, i);) fn(i);
  }
  if (batch->thrown) std::rethrow_exception(batch->thrown);
}

WorkerPool::Closing::~Closing() {
  std::unique_lock lock(batch.mutex);
  batch.closed = true;
  // Nothing is left to take on any path: on the normal one every item
  // announced was taken already, on an exception's the rest is dropped.
  batch.next.store(noneLeft);
  batch.idle.wait(lock, [this] { return batch.running == 0; });
}

void WorkerPool::post(std::function<void()> job) {
  if (!postedThread_.joinable()) return job();
  {
    std::lock_guard lock(postedMutex_);
    posted_.push_back(std::move(job));
  }
  postedWake_.notify_one();
}

void WorkerPool::forEach(std::size_t n, const std::function<void(std::size_t)>& fn) {
  forEachAnnounced([n](const Announce& announce) { announce(n); }, fn);
}

}  // namespace platform
