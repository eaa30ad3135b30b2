#pragma once

#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "walk_queue.hpp"

namespace bench::floor {

struct ReadTotals {
  std::uint64_t Files = 0;
  std::uint64_t Faces = 0;
  std::uint64_t Bytes = 0;
  std::uint64_t Errors = 0;
};

// A fixed set of threads, started once, that list font directories and
// read the tables of the files in them together, from one WalkQueue: a
// thread lists a directory while there is one to list and reads a few
// files otherwise, as a listing does. The calling thread is one of them,
// so threads == 1 does all on the caller alone. With statOnly, each file
// is only examined by stat, links followed.
class Readers {
 public:
  explicit Readers(std::size_t threads, bool statOnly = false);
  ~Readers();
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // Walks every root (each ending in "/"), reads every font file below
  // them once and returns what was read. roots must outlive the call; one
  // call at a time.
  ReadTotals ReadAll(const std::vector<std::string>& roots);

 private:
  // What each thread keeps across listings, so that a run pays for no
  // growth once the first has grown them.
  struct Scratch {
    Task Work;
    std::vector<std::string> Directories;
    std::vector<std::string> Files;
    std::vector<unsigned char> Buffer;
  };

  void work() noexcept;
  void drain(Scratch& scratch) noexcept;
  void examine(Scratch& scratch, ReadTotals& sum) noexcept;

  // Both phases are joined by every thread, the caller included: start_
  // hands out a listing (or the order to stop), done_ waits for its end.
  std::barrier<> start_;
  std::barrier<> done_;
  const std::size_t threads_;
  const bool statOnly_;
  bool stopping_ = false;
  WalkQueue queue_;
  std::atomic<std::uint64_t> files_{0};
  std::atomic<std::uint64_t> faces_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> errors_{0};
  Scratch callerScratch_;
  std::vector<std::thread> workers_;
};

}  // namespace bench::floor
