#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/worker_pool.hpp"

namespace {

TEST(WorkerPool, CallsEveryIndexOnce) {
  for (const std::size_t threads : {0, 1, 4}) {
    platform::WorkerPool pool(threads);
    for (const std::size_t n : {0, 1, 2, 1000}) {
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
