#pragma once

// The walk of the font directories with every font file read as it is
// found, shared by the routes that list faces.

#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gather/findfont.hpp"
#include "gather/stamp.hpp"
#include "platform/error.hpp"
#include "platform/walk.hpp"
#include "platform/worker_pool.hpp"
#include "service/settings.hpp"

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

// The files found, in walk order, and the open directories they name, held
// until every file is read: kept once per directory, not once per file, so
// that the walk and the readers do not contend for one count of holders per
// file. File has members Path and Directory (-1 when the walk kept none).
template <class File>
struct WalkedFiles {
  platform::AppendOnlyArray<File> Files;
  std::vector<platform::DirectoryHandle> Directories;

  void add(const std::string& path, const platform::DirectoryHandle& directory) {
    File& file = Files.pushBack({});
    file.Path = path;
    if (!directory) return;
    if (Directories.empty() || Directories.back() != directory) Directories.push_back(directory);
    file.Directory = directory->fd();
  }
};

// How many paths the walk finds before the pool hears of them: often enough
// that the pool never waits long, seldom enough that the walk, which
// announces, is not slowed down by waking threads.
inline constexpr std::size_t AnnounceEvery = 16;

// Walks the font directories and calls read(file) for every font file
// found; with a pool, on its threads (at most helpers of them) while the
// walk goes on. read returns the file's error: one that is not a resource
// error leaves the file to what read kept of it; a resource error ends the
// walk and is returned, since the files read are then not all there are.
template <class File, class Read>
[[nodiscard]] platform::Error readFontFiles(platform::WorkerPool* pool, WalkedFiles<File>& walked, Read read,
                                            std::size_t helpers = std::numeric_limits<std::size_t>::max()) {
  auto& files = walked.Files;
  Shortage shortage;
  const auto readOne = [&](File& file) {
    if (shortage.met()) return;
    if (platform::Error err = read(file); err.resource) shortage.note(err);
  };
  if (!pool) {
    if (auto err = findfont::List([&](const std::string& path, const platform::DirectoryHandle& directory) {
          walked.add(path, directory);
          return true;
        }))
      return err;
    for (std::size_t i = 0; i < files.size() && !shortage.met(); ++i) readOne(files[i]);
    walked.Directories.clear();
    return shortage.take();
  }
  pool->forEachAnnounced(
      [&](const platform::WorkerPool::Announce& announce) {
        const platform::Error err =
            findfont::List([&](const std::string& path, const platform::DirectoryHandle& directory) {
              walked.add(path, directory);
              if (files.size() % AnnounceEvery == 0) announce(files.size());
              return !shortage.met();
            });
        if (err) shortage.note(err);
        announce(files.size());
      },
      [&](std::size_t i) { readOne(files[i]); }, helpers);
  walked.Directories.clear();
  return shortage.take();
}

// readFontFiles, and the stamp of the walk: the font directories' states
// are taken before it, and each file's facts (File's member Facts) before
// the file is read, so the stamp is never newer than what was read, and
// it is the one a walk with stat alone gives for the same trees.
template <class File, class Read>
[[nodiscard]] platform::Result<std::string> readStampedFontFiles(
    platform::WorkerPool* pool, WalkedFiles<File>& walked, Read read,
    std::size_t helpers = std::numeric_limits<std::size_t>::max()) {
  findfont::StampBuilder stamp(version);
  const auto examineAndRead = [&read](File& file) {
    auto facts = findfont::ExamineFontFile(file.Path, file.Directory);
    if (facts.err) return std::move(facts.err);
    file.Facts = facts.value;
    return read(file);
  };
  if (auto err = readFontFiles(pool, walked, examineAndRead, helpers)) return {{}, std::move(err)};
  for (std::size_t i = 0; i < walked.Files.size(); ++i) stamp.add(walked.Files[i].Path, walked.Files[i].Facts);
  return stamp.finish();
}

}  // namespace service
