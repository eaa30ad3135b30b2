#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace bench::floor {

// One piece of a listing's work: a directory to list, or, when Directory is
// empty, a few font files to read.
struct Task {
  std::string Directory;
  std::vector<std::string> Files;
};

// The work of one listing, shared by the threads that do it: directories
// still to list and font files still to read, so that the walk and the
// reads overlap as they do in a listing. A directory is handed out before
// any file, since listing it may make work for every thread.
class WalkQueue {
 public:
  // Starts a listing of roots (each ending in "/") by threads takers.
  // Nothing may be taken at the time.
  void Start(const std::vector<std::string>& roots, std::size_t takers);

  // Fills task with the next work and returns true, waiting while there is
  // none but a directory taken is still being listed; returns false once
  // everything was handed out and no listing can add to it.
  [[nodiscard]] bool Take(Task& task);

  // Ends the listing of a directory taken, adding what it held (moved out
  // of both vectors, which are left empty). Returns how many of them were
  // lost for want of memory.
  std::size_t Listed(std::vector<std::string>& directories, std::vector<std::string>& files) noexcept;

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::string> directories_;
  // The files before nextFile_ were handed out; both shrink to nothing
  // whenever the last one is, keeping their room for the next listing.
  std::vector<std::string> files_;
  std::size_t nextFile_ = 0;
  std::size_t listing_ = 0;  // directories taken and not yet Listed
  std::size_t waiting_ = 0;
  std::size_t takers_ = 1;
};

}  // namespace bench::floor
