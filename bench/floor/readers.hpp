#pragma once

#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bench::floor {

struct ReadTotals {
  std::uint64_t Files = 0;
  std::uint64_t Faces = 0;
  std::uint64_t Bytes = 0;
  std::uint64_t Errors = 0;
};

// A fixed set of threads, started once, that read the tables of a list of
// files together: each takes the next unread file until none is left. The
// calling thread is one of them, so threads == 1 reads on the caller alone.
// With statOnly, each file is only examined by stat, links followed.
class Readers {
 public:
  explicit Readers(std::size_t threads, bool statOnly = false);
  ~Readers();
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // Reads every file of paths once and returns what was read. paths must
  // outlive the call; one call at a time.
  ReadTotals ReadAll(const std::vector<std::string>& paths);

 private:
  void work() noexcept;
  void drain(std::vector<unsigned char>& buffer) noexcept;

  // Both phases are joined by every thread, the caller included: start_
  // hands out a list (or the order to stop), done_ waits for its last file.
  std::barrier<> start_;
  std::barrier<> done_;
  const bool statOnly_;
  const std::vector<std::string>* paths_ = nullptr;
  bool stopping_ = false;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::uint64_t> faces_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> errors_{0};
  std::vector<unsigned char> callerBuffer_;
  std::vector<std::thread> threads_;
};

}  // namespace bench::floor
