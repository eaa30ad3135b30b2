#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/worker_pool.hpp"

namespace {

TEST(WorkerPool, CallsEveryIndexOnce) {
  for (const std::size_t threads : {0u, 1u, 4u}) {
    platform::WorkerPool pool(threads);
    for (const std::size_t n : {0u, 1u, 2u, 1000u}) {
      std::vector<std::atomic<int>> calls(n);
      pool.forEach(n, [&](std::size_t i) { calls[i].fetch_add(1); });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(calls[i].load(), 1) << threads << " threads, n " << n;
    }
  }
}

// Requests share the pool: each forEach must finish its own work and
// return, whatever the others are doing.
TEST(WorkerPool, ServesConcurrentCallers) {
  platform::WorkerPool pool(3);
  constexpr std::size_t callers = 8, n = 500;
  std::vector<std::vector<int>> seen(callers, std::vector<int>(n));
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < callers; ++c)
    threads.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) pool.forEach(n, [&](std::size_t i) { ++seen[c][i]; });
    });
  for (auto& t : threads) t.join();
  for (const auto& s : seen)
    for (const int v : s) ASSERT_EQ(v, 20);
}

}  // namespace

namespace {

// Items are announced in uneven steps while the pool is already at work; a
// call may come only for an item announced before it.
TEST(WorkerPool, CallsEachAnnouncedItemOnceAndNeverEarly) {
  for (const std::size_t threads : {0u, 1u, 4u}) {
    platform::WorkerPool pool(threads);
    for (const std::vector<std::size_t>& steps :
         {std::vector<std::size_t>{}, {0}, {1}, {3, 3, 10, 11, 500}, {1000}}) {
      const std::size_t n = steps.empty() ? 0 : steps.back();
      std::vector<std::atomic<int>> calls(n);
      std::atomic<std::size_t> announced{0};
      std::atomic<bool> early{false};
      pool.forEachAnnounced(
          [&](const platform::WorkerPool::Announce& announce) {
            for (const std::size_t count : steps) {
              announced.store(count);
              announce(count);
            }
          },
          [&](std::size_t i) {
            if (i >= announced.load()) early = true;
            calls[i].fetch_add(1);
          });
      EXPECT_FALSE(early) << threads << " threads";
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(calls[i].load(), 1) << threads << " threads, item " << i;
    }
  }
}

// However much is announced, no more of the pool's threads than allowed
// work beside the caller.
TEST(WorkerPool, KeepsToTheHelpersAllowed) {
  platform::WorkerPool pool(4);
  for (const std::size_t helpers : {0u, 1u, 2u}) {
    std::mutex mutex;
    std::set<std::thread::id> workers;
    std::atomic<int> calls{0};
    pool.forEachAnnounced(
        [&](const platform::WorkerPool::Announce& announce) {
          for (std::size_t count = 1; count <= 400; ++count) announce(count);
        },
        [&](std::size_t) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          const std::lock_guard lock(mutex);
          workers.insert(std::this_thread::get_id());
          ++calls;
        },
        helpers);
    EXPECT_EQ(calls.load(), 400);
    EXPECT_LE(workers.size(), helpers + 1) << helpers << " helpers";
  }
  // A backlog below the one that calls for a second helper gets one.
  std::mutex mutex;
  std::set<std::thread::id> workers;
  pool.forEachAnnounced([](const platform::WorkerPool::Announce& announce) { announce(400); },
                        [&](std::size_t) {
                          std::this_thread::sleep_for(std::chrono::microseconds(50));
                          const std::lock_guard lock(mutex);
                          workers.insert(std::this_thread::get_id());
                        },
                        platform::WorkerPool::Helpers(4, 1000));
  EXPECT_LE(workers.size(), 2u);
}

// Producers that announce slowly share the pool with each other and with
// plain forEach calls; every call still finishes its own items.
TEST(WorkerPool, ServesConcurrentProducers) {
  platform::WorkerPool pool(3);
  constexpr std::size_t callers = 6, n = 300;
  std::vector<std::vector<int>> seen(callers, std::vector<int>(n));
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < callers; ++c)
    threads.emplace_back([&, c] {
      for (int round = 0; round < 10; ++round) {
        if (c % 2 == 0) {
          pool.forEach(n, [&](std::size_t i) { ++seen[c][i]; });
          continue;
        }
        pool.forEachAnnounced(
            [&](const platform::WorkerPool::Announce& announce) {
              for (std::size_t count = 1; count <= n; ++count) {
                if (count % 7 == 0) std::this_thread::yield();
                announce(count);
              }
            },
            [&](std::size_t i) { ++seen[c][i]; });
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& s : seen)
    for (const int v : s) ASSERT_EQ(v, 10);
}

// Whichever of the caller's functions throws, on whichever thread, the call
// ends with that exception only once no helper is on fn: fn and what it
// refers to live in the frames that the exception unwinds. fn here keeps
// its state on the heap, where the ASan build sees a call after the frame
// is gone.
TEST(WorkerPool, AnExceptionEndsTheCallOnlyOnceNoHelperIsOnFn) {
  if (platform::UsableProcessors() < 2) GTEST_SKIP() << "the pool gives a call no helpers on one processor";
  enum class Thrower { Produce, FnOnTheCaller, FnOnAHelper };
  static const struct {
    const char* name;
    Thrower thrower;
  } cases[] = {
      {"produce", Thrower::Produce},
      {"fn on the caller's thread", Thrower::FnOnTheCaller},
      {"fn on a helper", Thrower::FnOnAHelper},
  };
  platform::WorkerPool pool(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      std::atomic<int> inside{0};
      std::atomic<bool> helperStarted{false};
      const std::thread::id caller = std::this_thread::get_id();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Returns once a helper is on fn, or at the deadline.
      const auto awaitHelper = [&] {
        while (!helperStarted.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      };
      const auto run = [&] {
        // The callable's state is on the heap: the std::function holds it
        // and frees it when this frame unwinds.
        auto state = std::make_unique<std::vector<std::size_t>>(4096, 1);
        const std::function<void(std::size_t)> fn = [&, state = std::shared_ptr(std::move(state))](std::size_t i) {
          ++inside;
          const bool onHelper = std::this_thread::get_id() != caller;
          if (onHelper) helperStarted = true;
          volatile std::size_t seen = (*state)[i % state->size()];
          (void)seen;
          if (c.thrower == Thrower::FnOnAHelper && onHelper) {
            --inside;
            throw std::runtime_error("fn");
          }
          if (c.thrower == Thrower::FnOnTheCaller && !onHelper && helperStarted.load()) {
            --inside;
            throw std::runtime_error("fn");
          }
          --inside;
        };
        pool.forEachAnnounced(
            [&](const platform::WorkerPool::Announce& announce) {
              announce(1'000'000);
              awaitHelper();
              if (c.thrower == Thrower::Produce) throw std::runtime_error("produce");
            },
            fn);
      };
      EXPECT_THROW(run(), std::runtime_error);
      EXPECT_TRUE(helperStarted.load());
      EXPECT_EQ(inside.load(), 0);
    }
  }
  // The pool serves the next call as before.
  std::atomic<int> calls{0};
  pool.forEach(1000, [&](std::size_t) { ++calls; });
  EXPECT_EQ(calls.load(), 1000);
}

// A posted job runs once, off the caller's thread when the pool has
// threads, and jobs still queued when the pool goes, behind one that held
// them up, run before it is gone.
TEST(WorkerPool, RunsPostedJobsOnceBeforeStopping) {
  for (const std::size_t threads : {0u, 1u, 3u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::atomic<int> runs{0};
    std::atomic<int> onCaller{0};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> release{false};  // outlives the pool, whose jobs read it
    {
      platform::WorkerPool pool(threads);
      if (threads)
        for (std::size_t i = 0; i < threads; ++i)
          pool.post([&] {
            while (!release.load()) std::this_thread::yield();
          });
      for (int i = 0; i < 20; ++i)
        pool.post([&] {
          ++runs;
          if (std::this_thread::get_id() == caller) ++onCaller;
        });
      release = true;
    }
    EXPECT_EQ(runs.load(), 20);
    EXPECT_EQ(onCaller.load(), threads ? 0 : 20);
  }
}

// Elements keep their address and value while later ones are appended,
// across the boundaries of the blocks that hold them.
TEST(AppendOnlyArray, ElementsStayWhereTheyAre) {
  platform::AppendOnlyArray<std::string> array;
  std::vector<const std::string*> addresses;
  constexpr std::size_t n = 64 + 128 + 256 + 5;
  for (std::size_t i = 0; i < n; ++i) addresses.push_back(&array.pushBack(std::to_string(i)));
  ASSERT_EQ(array.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(&array[i], addresses[i]) << i;
    ASSERT_EQ(array[i], std::to_string(i));
  }
}

// Each element appended is destroyed once: with the array, or when another
// array is moved over it; the array moved from is left empty.
TEST(AppendOnlyArray, DestroysEachElementOnce) {
  static int alive = 0;
  struct Counted {
    Counted() { ++alive; }
    Counted(const Counted&) { ++alive; }
    Counted(Counted&&) noexcept { ++alive; }
    ~Counted() { --alive; }
  };
  {
    platform::AppendOnlyArray<Counted> a;
    for (int i = 0; i < 64 + 7; ++i) a.pushBack({});
    EXPECT_EQ(alive, 71);
    platform::AppendOnlyArray<Counted> b;
    for (int i = 0; i < 3; ++i) b.pushBack({});
    EXPECT_EQ(alive, 74);
    b = std::move(a);
    EXPECT_EQ(alive, 71);
    EXPECT_EQ(b.size(), 71u);
    EXPECT_EQ(a.size(), 0u);
    a = {};
    platform::AppendOnlyArray<Counted> c(std::move(b));
    EXPECT_EQ(alive, 71);
    EXPECT_EQ(c.size(), 71u);
  }
  EXPECT_EQ(alive, 0);
}

}  // namespace
