#include "readers.hpp"

#include <sys/stat.h>

#include <exception>

#include "font_walk.hpp"
#include "table_read.hpp"

namespace bench::floor {

Readers::Readers(std::size_t threads, bool statOnly)
    : start_(static_cast<std::ptrdiff_t>(threads ? threads : 1)),
      done_(static_cast<std::ptrdiff_t>(threads ? threads : 1)),
      threads_(threads ? threads : 1),
      statOnly_(statOnly) {
  for (std::size_t i = 1; i < threads_; ++i) workers_.emplace_back([this] { work(); });
}

Readers::~Readers() {
  // stopping_ is written before the barrier and read after it, so every
  // worker sees it.
  stopping_ = true;
  start_.arrive_and_wait();
  for (auto& thread : workers_) thread.join();
}

ReadTotals Readers::ReadAll(const std::vector<std::string>& roots) {
  queue_.Start(roots, threads_);
  files_ = 0;
  faces_ = 0;
  bytes_ = 0;
  errors_ = 0;
  start_.arrive_and_wait();
  drain(callerScratch_);
  done_.arrive_and_wait();
  return {files_.load(), faces_.load(), bytes_.load(), errors_.load()};
}

void Readers::work() noexcept {
  Scratch scratch;
  for (;;) {
    start_.arrive_and_wait();
    if (stopping_) return;
    drain(scratch);
    done_.arrive_and_wait();
  }
}

void Readers::drain(Scratch& scratch) noexcept {
  ReadTotals sum;
  for (;;) {
    try {
      if (!queue_.Take(scratch.Work)) break;
    } catch (const std::exception&) {
      // A failed allocation, before anything was taken: the other threads
      // take what is left.
      ++sum.Errors;
      break;
    }
    if (scratch.Work.Directory.empty()) {
      examine(scratch, sum);
      continue;
    }
    try {
      ListDirectory(scratch.Work.Directory, scratch.Directories, scratch.Files);
    } catch (const std::exception&) {
      // A failed allocation: what the directory held is partly unlisted.
      ++sum.Errors;
    }
    sum.Errors += queue_.Listed(scratch.Directories, scratch.Files);
  }
  files_ += sum.Files;
  faces_ += sum.Faces;
  bytes_ += sum.Bytes;
  errors_ += sum.Errors;
}

// Reads (or stats) the files of the task in hand into sum.
void Readers::examine(Scratch& scratch, ReadTotals& sum) noexcept {
  for (const auto& path : scratch.Work.Files) {
    ++sum.Files;
    if (statOnly_) {
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0) ++sum.Errors;
      continue;
    }
    try {
      const auto read = ReadFontTables(path, scratch.Buffer);
      if (read.err) {
        ++sum.Errors;
        continue;
      }
      sum.Faces += read.value.Faces;
      sum.Bytes += read.value.Bytes;
    } catch (const std::exception&) {
      // Only a failed allocation can get here; the file counts as unread.
      ++sum.Errors;
    }
  }
}

}  // namespace bench::floor
