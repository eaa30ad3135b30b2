#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace service {

// Memory for the records of one listing, handed out to any thread from a
// few large blocks and given back all at once with the arena, so that
// tens of thousands of records cost neither tens of thousands of
// allocations nor the scattered free space that many threads' small
// allocations leave behind. What is placed here is never destroyed: it
// must be trivially destructible.
class RecordArena {
 public:
  // size bytes, aligned for any type. Throws std::bad_alloc.
  [[nodiscard]] void* allocate(std::size_t size) {
    size = (size + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
    std::lock_guard lock(mutex_);
    // A large request gets a block of its own, which leaves the current
    // block's rest to those that follow.
    if (size > BlockSize / 4) return keep(large_, size);
    if (blocks_.empty() || used_ + size > BlockSize) {
      keep(blocks_, BlockSize);
      used_ = 0;
    }
    std::byte* at = blocks_.back().get() + used_;
    used_ += size;
    return at;
  }

 private:
  static constexpr std::size_t BlockSize = std::size_t{256} << 10;

  using Block = std::unique_ptr<std::byte[]>;

  // A new block of size bytes, left unwritten, kept in blocks. The block
  // is owned before the vector grows, so a growth that throws frees it.
  static std::byte* keep(std::vector<Block>& blocks, std::size_t size) {
    Block block = std::make_unique_for_overwrite<std::byte[]>(size);
    std::byte* at = block.get();
    blocks.push_back(std::move(block));
    return at;
  }

  std::mutex mutex_;
  std::vector<Block> blocks_;  // the last one is being filled
  std::size_t used_ = 0;        // of the last block
  std::vector<Block> large_;
};

}  // namespace service
