#pragma once

// The walk of the font directories with every font file read as it is
// found, shared by the routes that list faces.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

#include "gather/findfont.hpp"
#include "platform/error.hpp"
#include "platform/walk.hpp"
#include "platform/worker_pool.hpp"

namespace service {

// The first resource error met by any thread of one listing. Once there is
// one, the listing is a failure, so the walk stops and files not yet read
// are left alone.
class Shortage {
 public:
  [[nodiscard]] bool met() const noexcept { return met_.load(std::memory_order_relaxed); }

  void note(const platform::Error& err) {
    std::lock_guard lock(mutex_);
    if (met_.load(std::memory_order_relaxed)) return;
    first_ = err;
    met_.store(true, std::memory_order_relaxed);
  }

  // Once the threads that note are done.
  [[nodiscard]] platform::Error take() { return std::move(first_); }

 private:
  std::atomic<bool> met_{false};
  std::mutex mutex_;
  platform::Error first_;
};

// The files found, in walk order, and for each the open directory holding
// it, held until the file is read: a directory closes once its last file
// is read, and its share of the walk's open directories goes to the next.
// File has members Path and Directory (-1 when the walk kept none).
template <class File>
struct WalkedFiles {
  platform::AppendOnlyArray<File> Files;
  platform::AppendOnlyArray<platform::DirectoryHandle> Holders;  // one per file

  void add(const std::string& path, const platform::DirectoryHandle& directory) {
    File& file = Files.pushBack({});
    file.Path = path;
    file.Directory = directory ? directory->fd() : -1;
    Holders.pushBack(directory);
  }

  // Once file i is read; on the thread that read it.
  void done(std::size_t i) { Holders[i].reset(); }
};

// Walks the font directories and calls read(file) for every font file
// found; with a pool, the walk and then the reads on its threads and the
// caller's. read returns the file's error: one that is not a resource
// error leaves the file to what read kept of it; a resource error ends the
// listing and is returned, since the files read are then not all there are.
template <class File, class Read>
[[nodiscard]] platform::Error readFontFiles(platform::WorkerPool* pool, WalkedFiles<File>& walked, Read read) {
  auto& files = walked.Files;
  Shortage shortage;
  const auto readOne = [&](std::size_t i) {
    if (!shortage.met())
      if (platform::Error err = read(files[i]); err.resource) shortage.note(err);
    walked.done(i);
  };
  const auto add = [&](const std::string& path, const platform::DirectoryHandle& directory) {
    walked.add(path, directory);
    return true;
  };
  if (auto err = pool ? findfont::ListInParallel(*pool, add) : findfont::List(add)) return err;
  if (pool) {
    pool->forEach(files.size(), readOne);
  } else {
    for (std::size_t i = 0; i < files.size(); ++i) readOne(i);
  }
  return shortage.take();
}

}  // namespace service
