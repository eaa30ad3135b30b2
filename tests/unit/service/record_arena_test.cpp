// The arena's blocks when their bookkeeping cannot grow: every allocation
// made to fail in turn, the arena gives back all it took.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "record_arena.hpp"

namespace {

// The allocation that fails, counted from the arming; none when negative.
thread_local long allocationsBeforeFailure = -1;
// Blocks from operator new not yet given back, in the whole process.
std::atomic<long> live{0};

void* allocate(std::size_t size) {
  if (allocationsBeforeFailure == 0) {
    allocationsBeforeFailure = -1;
    throw std::bad_alloc();
  }
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

// Replaced for the whole process. Memory comes from malloc, so every delete
// must go to free.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

constexpr std::size_t BlockSize = std::size_t{256} << 10;  // the arena's

TEST(RecordArena, GivesBackEveryBlockWhenAnAllocationFails) {
  static const struct {
    std::string_view name;
    std::size_t filled;  // bytes of blocks allocated before, a quarter block at a time
    std::size_t large;   // large blocks allocated before
    std::size_t size;    // of the allocation that meets the failure
  } cases[] = {
      {"the first block", 0, 0, 16},
      {"a block once one is full", BlockSize, 0, 16},
      {"the first large block", 0, 0, BlockSize},
      {"a large block beside another", 0, 1, BlockSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each allocation the next one takes made to fail in turn, until it
    // takes all it needs.
    for (long failAt = 0;; ++failAt) {
      SCOPED_TRACE(failAt);
      const long before = live.load();
      bool failed = false;
      {
        service::RecordArena arena;
        for (std::size_t used = 0; used < c.filled; used += BlockSize / 4)
          std::memset(arena.allocate(BlockSize / 4), 1, BlockSize / 4);
        for (std::size_t k = 0; k < c.large; ++k) std::memset(arena.allocate(BlockSize), 1, BlockSize);
        allocationsBeforeFailure = failAt;
        try {
          std::memset(arena.allocate(c.size), 2, c.size);
        } catch (const std::bad_alloc&) {
          failed = true;
        }
        allocationsBeforeFailure = -1;
        // Still whole: it hands out memory again.
        std::memset(arena.allocate(c.size), 3, c.size);
      }
      EXPECT_EQ(live.load(), before);
      if (!failed) break;
    }
  }
}

}  // namespace
