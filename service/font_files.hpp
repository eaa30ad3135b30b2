#pragma once

// The walk of the font directories with every font file read as it is
// found, shared by the routes that list faces.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gather/findfont.hpp"
#include "gather/stamp.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "platform/walk.hpp"
#include "platform/worker_pool.hpp"
#include "skfont/face_reader.hpp"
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

// The directory of a run of walked files, the files the walk hands over
// one after another from one directory: opened when the first of them is
// read, closed once the last is read and the walk has moved on. So the
// directories open at once are those being read, however far the walk
// runs ahead of the reading, and the files of every directory are opened
// by their names in it.
class DirectoryRun {
 public:
  explicit DirectoryRun(std::string_view path) noexcept : path_(path) {}
  DirectoryRun(const DirectoryRun&) = delete;
  DirectoryRun& operator=(const DirectoryRun&) = delete;
  ~DirectoryRun() { close(); }

  [[nodiscard]] std::string_view path() const noexcept { return path_; }

  // For a file the walk adds to the run; on the walk's thread.
  void add() noexcept { ++added_; }

  // Once the walk has moved on, so that no file is added after.
  void end() noexcept {
    total_.store(added_);
    if (read_.load() == added_) close();
  }

  // A descriptor of the directory, -1 when it did not open; by the reader
  // of a file of the run, before the file counts as read.
  [[nodiscard]] int open() noexcept {
    if (const int fd = fd_.load(std::memory_order_acquire); fd != Unopened) return fd;
    try {
      std::lock_guard lock(opening_);
      int fd = fd_.load(std::memory_order_relaxed);
      if (fd == Unopened) {
        fd = platform::OpenDirectoryForEntries(std::string(path_)).release();
        fd_.store(fd, std::memory_order_release);
      }
      return fd;
    } catch (...) {
      return -1;  // no memory for the path: its files are opened by theirs
    }
  }

  // Once a file of the run is read. One count a file, and the walk's
  // count published once: the readers of a run share little.
  void read() noexcept {
    if (read_.fetch_add(1) + 1 == total_.load()) close();
  }

 private:
  static constexpr int Unopened = -2;

  // By the last read or the walk's end, whichever sees the counts agree;
  // when both do, the first.
  void close() noexcept {
    if (closed_.exchange(true)) return;
    if (const int fd = fd_.exchange(-1); fd >= 0) {
      const platform::UniqueFd closing{fd};
    }
  }

  // What the walk writes, what readers load and what readers add to, each
  // on a line of its own, so that none of them slows another.
  std::string_view path_;  // in the path of the run's first file
  std::size_t added_ = 0;  // the walk's own
  alignas(64) std::atomic<std::size_t> total_{std::numeric_limits<std::size_t>::max()};  // added_, once the walk moved on
  std::atomic<int> fd_{Unopened};
  std::atomic<bool> closed_{false};
  std::mutex opening_;
  alignas(64) std::atomic<std::size_t> read_{0};
};

// The files found, in walk order, each with its directory's run. File has
// members Path and Directory, which holds the directory's descriptor, or
// -1, while the file is read.
template <class File>
class WalkedFiles {
 public:
  platform::AppendOnlyArray<File> Files;

  WalkedFiles() = default;
  WalkedFiles(const WalkedFiles&) = delete;
  WalkedFiles& operator=(const WalkedFiles&) = delete;
  ~WalkedFiles() { allDone(); }

  // The walk's own descriptor of the directory is not kept: a walk that
  // runs ahead would hold its share of descriptors for files not yet read.
  void add(const std::string& path, const platform::DirectoryHandle& /*directory*/) {
    const std::string_view all(path);
    const std::string_view directory = all.substr(0, all.rfind('/') + 1);
    if (runs_.size() == 0 || directory != current().path()) {
      File& first = Files.pushBack({});
      first.Path = path;
      const std::string_view stable(first.Path);
      runs_.pushBack(std::make_unique<DirectoryRun>(stable.substr(0, directory.size())));
      if (runs_.size() > 1) runs_[runs_.size() - 2]->end();
    } else {
      Files.pushBack({}).Path = path;
    }
    current().add();
    runOf_.pushBack(&current());
  }

  // Before file i is read; on the thread that reads it.
  void reading(std::size_t i) noexcept { Files[i].Directory = runOf_[i]->open(); }

  // Once file i is read; on the thread that read it.
  void done(std::size_t i) noexcept {
    Files[i].Directory = -1;
    runOf_[i]->read();
  }

  // Once the walk is over.
  void allDone() noexcept {
    if (runs_.size() > 0 && !walkEnded_) runs_[runs_.size() - 1]->end();
    walkEnded_ = true;
  }

 private:
  DirectoryRun& current() noexcept { return *runs_[runs_.size() - 1]; }

  platform::AppendOnlyArray<std::unique_ptr<DirectoryRun>> runs_;
  platform::AppendOnlyArray<DirectoryRun*> runOf_;  // one per file
  bool walkEnded_ = false;
};

// What one request read, freed once its reply is out: on a pool thread, so
// that the request's thread ends the reply without waiting for tens of
// thousands of frees, and then what the frees left goes back to the
// system, so that a burst of listings leaves the service its idle size.
template <class T>
class ReleasedAfterReply {
 public:
  explicit ReleasedAfterReply(platform::WorkerPool* pool) noexcept : pool_(pool), held_(new (std::nothrow) T()) {}
  ReleasedAfterReply(const ReleasedAfterReply&) = delete;
  ReleasedAfterReply& operator=(const ReleasedAfterReply&) = delete;

  ~ReleasedAfterReply() {
    if (held_ && pool_) {
      // The job owns what it frees from the moment it is queued; a job
      // that could not be queued never ran, so it is freed here.
      T* held = held_.release();
      try {
        pool_->post([held]() noexcept {
          delete held;
          platform::ReleaseFreeMemory();
        });
        return;
      } catch (const std::bad_alloc&) {
        held_.reset(held);
      }
    }
    held_.reset();
    platform::ReleaseFreeMemory();
  }

  // False when there was no memory for it.
  explicit operator bool() const noexcept { return held_ != nullptr; }
  T& operator*() const noexcept { return *held_; }
  T* operator->() const noexcept { return held_.get(); }

 private:
  platform::WorkerPool* pool_;
  std::unique_ptr<T> held_;
};

// The parts of one listing's walk (findfont::ListParts), shared between the
// thread that hands the files over in walk order and the readers, which
// walk parts ahead of it whenever they have read what was handed over. A
// part is walked once, by whoever claims it first.
class PartsAhead {
 public:
  using Found = std::function<bool(const std::string& path, const platform::DirectoryHandle& directory)>;

  PartsAhead(const std::vector<findfont::ListPart>& parts, findfont::OpenCount open)
      : parts_(parts), open_(std::move(open)), walked_(new Walked[parts.size()]) {}

  // Whether the caller may walk part k itself: no reader has claimed it.
  [[nodiscard]] bool claim(std::size_t k) {
    return !walked_[k].claimed.load(std::memory_order_relaxed) && !walked_[k].claimed.exchange(true);
  }

  // Hands found the files of part k, which a reader claimed, once it has
  // walked them all; returns the walk's error.
  [[nodiscard]] platform::Error handOver(std::size_t k, const Found& found) {
    Walked& part = walked_[k];
    {
      std::unique_lock lock(mutex_);
      walkedOne_.wait(lock, [&] { return part.done; });
    }
    for (const auto& [path, directory] : part.files)
      if (!found(path, directory)) break;
    std::vector<std::pair<std::string, platform::DirectoryHandle>>().swap(part.files);
    return std::move(part.err);
  }

  // On a reader's thread: walks the first part that nobody has claimed, if
  // there is one and the hand-over is not over. Does not throw.
  void walkOne() {
    if (over_.load(std::memory_order_relaxed)) return;
    for (std::size_t k = next_.load(std::memory_order_relaxed); k < parts_.size(); ++k) {
      if (!parts_[k].IsDirectory || !claim(k)) continue;
      next_.store(k + 1, std::memory_order_relaxed);  // a hint: parts before it are taken
      Walked& part = walked_[k];
      try {
        part.err = findfont::ListBelow(parts_[k], open_, [&](const std::string& path,
                                                             const platform::DirectoryHandle& directory) {
          part.files.emplace_back(path, directory);
          return !over_.load(std::memory_order_relaxed);
        });
      } catch (const std::bad_alloc&) {
        part.err = platform::SystemError("walk", parts_[k].Path, ENOMEM);
      }
      {
        std::lock_guard lock(mutex_);
        part.done = true;
      }
      walkedOne_.notify_all();
      return;
    }
  }

  // The hand-over is done: no reader starts another part.
  void end() { over_.store(true, std::memory_order_relaxed); }

 private:
  struct Walked {
    std::atomic<bool> claimed{false};
    bool done = false;  // under mutex_
    std::vector<std::pair<std::string, platform::DirectoryHandle>> files;
    platform::Error err;
  };

  const std::vector<findfont::ListPart>& parts_;
  findfont::OpenCount open_;
  std::unique_ptr<Walked[]> walked_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> over_{false};
  std::mutex mutex_;
  std::condition_variable walkedOne_;
};

// How many paths the walk hands over before the pool hears of them: often
// enough that the pool never waits long, seldom enough that the thread
// that announces is not slowed down by waking threads.
inline constexpr std::size_t AnnounceEvery = 16;

// Walks the font directories and calls read(file) for every font file
// found; with a pool, on its threads (as many as helpers allows) while the
// walk goes on, and the readers walk ahead when they have caught up with
// it. read returns the file's error: one that is not a resource error
// leaves the file to what read kept of it; a resource error ends the
// listing and is returned, since the files read are then not all there are.
template <class File, class Read>
[[nodiscard]] platform::Error readFontFiles(platform::WorkerPool* pool, WalkedFiles<File>& walked, Read read,
                                            platform::WorkerPool::Helpers helpers = {}) {
  auto& files = walked.Files;
  Shortage shortage;
  const auto readOne = [&](std::size_t i) {
    if (!shortage.met()) {
      walked.reading(i);
      if (platform::Error err = read(files[i]); err.resource) shortage.note(err);
    }
    walked.done(i);
  };
  if (!pool) {
    if (auto err = findfont::List([&](const std::string& path, const platform::DirectoryHandle& directory) {
          walked.add(path, directory);
          return true;
        }))
      return err;
    for (std::size_t i = 0; i < files.size(); ++i) readOne(i);
    walked.allDone();
    return shortage.take();
  }

  const findfont::OpenCount open = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<findfont::ListPart> parts;
  if (auto err = findfont::ListParts(open, parts)) return err;
  PartsAhead ahead(parts, open);
  pool->forEachAnnounced(
      [&](const platform::WorkerPool::Announce& announce) {
        const PartsAhead::Found add = [&](const std::string& path, const platform::DirectoryHandle& directory) {
          walked.add(path, directory);
          if (files.size() % AnnounceEvery == 0) announce(files.size());
          return !shortage.met();
        };
        for (std::size_t k = 0; k < parts.size() && !shortage.met(); ++k) {
          const findfont::ListPart& part = parts[k];
          if (!part.IsDirectory) {
            add(part.Path, part.Directory);
            continue;
          }
          if (platform::Error err = ahead.claim(k) ? findfont::ListBelow(part, open, add) : ahead.handOver(k, add))
            shortage.note(err);
        }
        ahead.end();
        announce(files.size());
      },
      [&](std::size_t i) {
        readOne(i);
        ahead.walkOne();
      },
      helpers);
  walked.allDone();
  return shortage.take();
}

// Keeps the facts of the file a reading opened, as the opening found them.
class FactsHook final : public skfont::FaceReadHooks {
 public:
  explicit FactsHook(findfont::FileFacts& facts) noexcept : facts_(facts) {}
  void file(const platform::RegularFile& file) override { facts_ = findfont::FactsOf(file); }
  void face(GoTypefacePtr) override {}

 private:
  findfont::FileFacts& facts_;
};

// The stamp of files, each with members Path and Facts, in walk order,
// after the font directories' states that stamp took when it was made: the
// one fold every stamp goes through, whether its files were just walked or
// kept from a walk. stamp is spent afterwards.
template <class Files>
[[nodiscard]] platform::Result<std::string> foldStamp(platform::WorkerPool* pool, findfont::StampBuilder& stamp,
                                                      Files& files, platform::WorkerPool::Helpers helpers = {}) {
  // The files are folded a group at a time, the groups side by side.
  constexpr std::size_t perGroup = findfont::StampBuilder::GroupFiles;
  const std::size_t groups = (files.size() + perGroup - 1) / perGroup;
  std::vector<platform::Result<std::string>> digests(groups);
  const auto fold = [&](std::size_t k) {
    const std::size_t first = k * perGroup;
    try {
      findfont::StampGroup group;
      for (std::size_t i = first; i < std::min(files.size(), first + perGroup); ++i)
        group.add(files[i].Path, files[i].Facts);
      digests[k] = group.finish();
    } catch (const std::bad_alloc&) {
      digests[k] = {{}, platform::SystemError("stamp", files[first].Path, ENOMEM)};
    }
  };
  if (pool && groups > 1) {
    // A group is heavy enough for a thread of its own whatever the backlog.
    pool->forEachAnnounced([&](const platform::WorkerPool::Announce& announce) { announce(groups); }, fold,
                           platform::WorkerPool::Helpers(helpers.Most));
  } else {
    for (std::size_t k = 0; k < groups; ++k) fold(k);
  }
  for (auto& digest : digests) stamp.addGroup(std::move(digest));
  return stamp.finish();
}

// readFontFiles, and the stamp of the walk: the font directories' states
// are taken before it, and each file's facts (File's member Facts, which
// read sets through a FactsHook) as it is opened, before it is read, so
// the stamp is never newer than what was read, and it is the one a walk
// with stat alone gives for the same trees. A file that does not open is
// examined by stat and then opened once more: facts and reading are then
// again of one state of the file, or the file changed in between and the
// facts are the older.
template <class File, class Read>
[[nodiscard]] platform::Result<std::string> readStampedFontFiles(
    platform::WorkerPool* pool, WalkedFiles<File>& walked, Read read, platform::WorkerPool::Helpers helpers = {}) {
  findfont::StampBuilder stamp(version);
  const auto examineAndRead = [&read](File& file) {
    platform::Error err = read(file);
    if (file.Facts.Examined || err.resource) return err;
    auto facts = findfont::ExamineFontFile(file.Path, file.Directory);
    if (facts.err || !facts.value.Examined) return facts.err ? std::move(facts.err) : err;
    err = read(file);
    if (!file.Facts.Examined) file.Facts = facts.value;
    return err;
  };
  if (auto err = readFontFiles(pool, walked, examineAndRead, helpers)) return {{}, std::move(err)};
  return foldStamp(pool, stamp, walked.Files, helpers);
}

}  // namespace service
