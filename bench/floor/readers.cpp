#include "readers.hpp"

#include <sys/stat.h>

#include <exception>

#include "table_read.hpp"

namespace bench::floor {

Readers::Readers(std::size_t threads, bool statOnly)
    : start_(static_cast<std::ptrdiff_t>(threads ? threads : 1)),
      done_(static_cast<std::ptrdiff_t>(threads ? threads : 1)),
      statOnly_(statOnly) {
  for (std::size_t i = 1; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

Readers::~Readers() {
  // stopping_ is written before the barrier and read after it, so every
  // worker sees it.
  stopping_ = true;
  start_.arrive_and_wait();
  for (auto& thread : threads_) thread.join();
}

ReadTotals Readers::ReadAll(const std::vector<std::string>& paths) {
  paths_ = &paths;
  next_ = 0;
  faces_ = 0;
  bytes_ = 0;
  errors_ = 0;
  start_.arrive_and_wait();
  drain(callerBuffer_);
  done_.arrive_and_wait();
  return {paths.size(), faces_.load(), bytes_.load(), errors_.load()};
}

void Readers::work() noexcept {
  std::vector<unsigned char> buffer;
  for (;;) {
    start_.arrive_and_wait();
    if (stopping_) return;
    drain(buffer);
    done_.arrive_and_wait();
  }
}

void Readers::drain(std::vector<unsigned char>& buffer) noexcept {
  ReadCost sum;
  std::uint64_t errors = 0;
  for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < paths_->size();) {
    if (statOnly_) {
      struct stat info {};
      if (::stat((*paths_)[i].c_str(), &info) != 0) ++errors;
      continue;
    }
    try {
      const auto read = ReadFontTables((*paths_)[i], buffer);
      if (read.err) {
        ++errors;
        continue;
      }
      sum.Faces += read.value.Faces;
      sum.Bytes += read.value.Bytes;
    } catch (const std::exception&) {
      // Only a failed allocation can get here; the file counts as unread.
      ++errors;
    }
  }
  faces_ += sum.Faces;
  bytes_ += sum.Bytes;
  errors_ += errors;
}

}  // namespace bench::floor
