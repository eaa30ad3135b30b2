// The keeper of the stamp on Linux: inotify watches on every directory the
// walk enters, and on the nearest existing directory above each font
// directory, so that a font directory's creation, removal or replacement
// (a link retargeted) is an event too.
#include "service/stamp_keeper.hpp"

#ifdef __linux__

#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "font_files.hpp"
#include "gather/findfont.hpp"
#include "gather/stamp.hpp"
#include "platform/unique_fd.hpp"
#include "platform/walk.hpp"
#include "service/validator.hpp"

namespace service {

namespace {

constexpr std::uint32_t WatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                        IN_ATTRIB | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Events that come after one another in a burst (a copy, an unpacked
// archive) are announced together.
constexpr auto Coalesce = std::chrono::milliseconds(100);

// Walks in a row that each found a directory not watched before: past
// them, a tree that keeps growing is stamped by walking until it settles.
constexpr int MostPasses = 4;

// File systems whose events are not reliable: changes made by another
// machine, or by a user-space server, are not seen.
struct Unwatchable {
  long Magic;
  const char* Name;
};
constexpr Unwatchable UnwatchableFileSystems[] = {
    {NFS_SUPER_MAGIC, "NFS"},
    {SMB_SUPER_MAGIC, "SMB"},
    {static_cast<long>(0xFF534D42), "CIFS"},
    {static_cast<long>(0xFE534D42), "SMB2"},
    {static_cast<long>(0x65735546), "FUSE"},
    {V9FS_MAGIC, "9P"},
    {static_cast<long>(0x00C36400), "Ceph"},
    {AFS_SUPER_MAGIC, "AFS"},
    {CODA_SUPER_MAGIC, "Coda"},
    {static_cast<long>(0x47504653), "GPFS"},
    {static_cast<long>(0x0BD00BD0), "Lustre"},
};

// The name of the file system at path when it has no reliable events.
const char* unwatchable(const std::string& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return nullptr;
  for (const auto& fs : UnwatchableFileSystems)
    if (static_cast<long>(info.f_type) == fs.Magic) return fs.Name;
  return nullptr;
}

// What a watch is for: every entry of a walked directory, or only the
// names of the next elements down to font directories.
struct Watch {
  std::string Path;
  bool Whole = false;
  std::vector<std::string> Names;
};

// Where a font directory's path led when it was watched: a link on the
// path (the font directory itself, or a directory above it) may be turned
// to another place, or the place it names be moved or replaced, without an
// event on the directories watched through it.
struct ResolvedRoot {
  std::string Resolved;  // realpath of the font directory; empty while it leads nowhere
  dev_t Device = 0;      // of the directory it leads to
  ino_t Inode = 0;

  bool operator==(const ResolvedRoot&) const = default;
};

ResolvedRoot resolve(const std::string& path) {
  ResolvedRoot root;
  std::unique_ptr<char, platform::Free<std::free>> resolved(::realpath(path.c_str(), nullptr));
  if (resolved) root.Resolved = resolved.get();
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    root.Device = info.st_dev;
    root.Inode = info.st_ino;
  }
  return root;
}

std::vector<ResolvedRoot> resolveRoots() {
  std::vector<ResolvedRoot> roots;
  for (const std::string& dir : findfont::getFontDirectories()) roots.push_back(resolve(dir));
  return roots;
}

// A font file of the last walk, with what the stamp holds of it.
struct KeptFile {
  std::string Path;
  findfont::FileFacts Facts;
  bool ThroughLink = false;
};

bool sameFacts(const findfont::FileFacts& a, const findfont::FileFacts& b) {
  return a.Examined == b.Examined && a.Size == b.Size && a.Inode == b.Inode &&
         a.Modified.tv_sec == b.Modified.tv_sec && a.Modified.tv_nsec == b.Modified.tv_nsec &&
         a.Changed.tv_sec == b.Changed.tv_sec && a.Changed.tv_nsec == b.Changed.tv_nsec;
}

// The nearest existing directory above the font directory dir, and the
// name in it that leads down to dir; nothing for "/".
bool nearestAbove(const std::string& dir, std::string& above, std::string& name) {
  std::string path = dir;
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (!path.empty()) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    name = path.substr(slash + 1);
    above = slash == 0 ? "/" : path.substr(0, slash);
    struct stat info {};
    if (::stat(above.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
    path = above == "/" ? std::string() : above;
  }
  return false;
}

}  // namespace

struct StampKeeper::State {
  platform::WorkerPool* Pool;
  Options Opts;
  platform::UniqueFd Inotify;
  platform::UniqueFd Wake;  // eventfd: a nudge to the waiter, or its end

  std::mutex Mutex;
  std::condition_variable Changed;
  bool Stale = true;        // an event since the last walk, or none yet
  bool Unannounced = false;  // an event the generation does not show yet
  bool FallingBack = false;
  bool Stopping = false;
  std::atomic<std::uint64_t> Generation{0};
  std::atomic<std::size_t> Watches{0};
  std::unordered_map<int, Watch> Placed;
  std::vector<KeptFile> Files;
  std::vector<ResolvedRoot> Roots;  // the font directories the last walk entered
  std::string Last;
  std::thread Waiter;  // last: it ends before the rest goes

  State(platform::WorkerPool* pool, Options options) : Pool(pool), Opts(options) {}

  // Every stamp walks from now on; said once. Under Mutex.
  void fallBack(const std::string& cause) {
    if (FallingBack) return;
    FallingBack = true;
    std::fprintf(stderr, "fontbridge: %s: every stamp walks the font directories\n", cause.c_str());
    for (const auto& [wd, watch] : Placed) ::inotify_rm_watch(Inotify.get(), wd);
    Placed.clear();
    Watches = 0;
    std::vector<KeptFile>().swap(Files);
    announce();
    nudge();
  }

  void nudge() const {
    if (!Wake) return;
    const std::uint64_t one = 1;
    (void)!::write(Wake.get(), &one, sizeof one);
  }

  // Under Mutex.
  void announce() {
    Unannounced = false;
    Generation.fetch_add(1);
    Changed.notify_all();
  }

  // Reads every event queued, without waiting. Under Mutex.
  void drain() {
    if (FallingBack || !Inotify) return;
    alignas(inotify_event) char buffer[16384];
    bool changed = false;
    for (;;) {
      const ssize_t got = ::read(Inotify.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) break;
      if (got <= 0) {
        fallBack(std::string("the file events could not be read: ") + std::strerror(got < 0 ? errno : EIO));
        return;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          fallBack("the queue of file events overflowed");
          return;
        }
        const auto found = Placed.find(event->wd);
        if (found == Placed.end()) continue;  // dropped by the last walk
        const Watch& watch = found->second;
        if (event->mask & IN_IGNORED) {
          Placed.erase(found);
          Watches = Placed.size();
          changed = true;
          continue;
        }
        const std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
        const bool self = event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT);
        if (self || watch.Whole || std::find(watch.Names.begin(), watch.Names.end(), name) != watch.Names.end())
          changed = true;
      }
    }
    if (!changed) return;
    Stale = true;
    if (!Unannounced) {
      Unannounced = true;
      nudge();
    }
  }

  // One walk placing watches on what it enters. added: a watch that was
  // not placed before, so the walk may have listed its directory before
  // the watch could see a change. Under Mutex.
  struct Pass {
    std::unordered_map<int, Watch> Placed;
    std::vector<KeptFile> Files;
    std::vector<ResolvedRoot> Roots;
    bool Added = false;
  };

  // False when the keeper fell back.
  bool place(Pass& pass, const std::string& path, bool whole, std::string name, bool follow) {
    if (const char* fs = unwatchable(path)) {
      fallBack(path + " is on " + fs + ", whose file events are not reliable");
      return false;
    }
    const int wd = ::inotify_add_watch(Inotify.get(), path.c_str(), WatchedEvents | (follow ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) {
      const int code = errno;
      if (code == ENOSPC || code == ENOMEM) {
        fallBack("no more inotify watches may be placed (" + std::string(std::strerror(code)) +
                 "; the limit is fs.inotify.max_user_watches)");
        return false;
      }
      return true;  // gone since the walk: its parent's watch has seen that
    }
    if (!pass.Placed.count(wd) && pass.Placed.size() >= Opts.maxWatches) {
      if (!Placed.count(wd)) ::inotify_rm_watch(Inotify.get(), wd);
      fallBack("more than " + std::to_string(Opts.maxWatches) + " inotify watches would be needed");
      return false;
    }
    if (!Placed.count(wd)) pass.Added = true;
    Watch& watch = pass.Placed[wd];
    watch.Path = path;
    watch.Whole = watch.Whole || whole;
    if (!whole && std::find(watch.Names.begin(), watch.Names.end(), name) == watch.Names.end())
      watch.Names.push_back(std::move(name));
    return true;
  }

  [[nodiscard]] platform::Error walkOnce(Pass& pass) {
    pass.Roots = resolveRoots();
    for (const std::string& dir : findfont::getFontDirectories()) {
      std::string above, name;
      if (nearestAbove(dir, above, name) && !place(pass, above, false, name, true)) return {};
    }
    bool placing = true;
    platform::Error err = findfont::ListEntered([&](const findfont::WalkedItem& item) {
      // What lies below a font directory reached through a link is watched
      // where the link leads; that it still leads there is checked at
      // every stamp (rootsMoved), without stating the files again.
      if (item.IsDirectory) return placing = place(pass, item.Path, true, {}, item.IsFontDirectory);
      pass.Files.push_back({item.Path, {}, item.IsLink});
      return true;
    });
    if (!placing) return {};
    return err;
  }

  // Walks until the watches cover what the walk listed, and keeps the
  // files with their facts; the stamp of them. Under Mutex.
  platform::Result<std::string> resync() {
    std::optional<findfont::StampBuilder> builder;
    for (int passes = 0;; ++passes) {
      builder.emplace(version);
      Pass pass;
      platform::Error err = walkOnce(pass);
      if (FallingBack) {
        for (const auto& [wd, watch] : pass.Placed) ::inotify_rm_watch(Inotify.get(), wd);
        return stampFontDirectories(Pool);
      }
      if (err) {
        Stale = true;
        return {{}, std::move(err)};
      }
      for (const auto& [wd, watch] : Placed)
        if (!pass.Placed.count(wd)) ::inotify_rm_watch(Inotify.get(), wd);
      Placed = std::move(pass.Placed);
      Watches = Placed.size();
      Files = std::move(pass.Files);
      Roots = std::move(pass.Roots);
      if (!pass.Added) break;
      if (passes + 1 == MostPasses) {
        Stale = true;  // still growing: the next stamp walks again
        break;
      }
    }
    if (platform::Error err = examineAll()) {
      Stale = true;
      return {{}, std::move(err)};
    }
    auto stamp = foldStamp(Pool, *builder, Files, StampHelpers);
    if (stamp.err) {
      Stale = true;
      return stamp;
    }
    Last = stamp.value;
    return stamp;
  }

  // The facts of every kept file, on the pool's threads as a walk takes
  // them. Errors: the first resource error. Under Mutex.
  [[nodiscard]] platform::Error examineAll() {
    Shortage shortage;
    const auto examine = [&](std::size_t i) {
      if (shortage.met()) return;
      auto facts = findfont::ExamineFontFile(Files[i].Path, -1);
      if (facts.err) shortage.note(facts.err);
      Files[i].Facts = facts.value;
    };
    if (Pool) {
      Pool->forEachAnnounced([&](const platform::WorkerPool::Announce& announce) { announce(Files.size()); },
                             examine, StampHelpers);
    } else {
      for (std::size_t i = 0; i < Files.size(); ++i) examine(i);
    }
    return shortage.take();
  }

  // Whether a font directory walked last time now leads elsewhere. Under
  // Mutex.
  [[nodiscard]] bool rootsMoved() const { return resolveRoots() != Roots; }

  // The files reached through links, stated again; the stamp folded again
  // from the kept files when any of them changed. Under Mutex.
  platform::Result<std::string> recheckLinks() {
    bool changed = false;
    for (KeptFile& file : Files) {
      if (!file.ThroughLink) continue;
      auto facts = findfont::ExamineFontFile(file.Path, -1);
      if (facts.err) {
        Stale = true;  // the facts kept may be newer than the stamp kept
        return {{}, std::move(facts.err)};
      }
      if (sameFacts(facts.value, file.Facts)) continue;
      file.Facts = facts.value;
      changed = true;
    }
    if (!changed) return {Last, {}};
    findfont::StampBuilder builder(version);
    auto stamp = foldStamp(Pool, builder, Files, StampHelpers);
    if (stamp.err) {
      Stale = true;
      return stamp;
    }
    Last = stamp.value;
    return stamp;
  }

  // The waiter: events announced a burst at a time; while falling back, a
  // new generation every FallbackPoll. Nothing leaves the thread: a
  // failure of its own (no memory for a message) makes it fall back.
  void wait() {
    try {
      watch();
    } catch (...) {
      std::lock_guard lock(Mutex);
      FallingBack = true;
    }
    tick();
  }

  void watch() {
    std::unique_lock lock(Mutex);
    while (!Stopping && !FallingBack) {
      lock.unlock();
      pollfd fds[2] = {{Wake.get(), POLLIN, 0}, {Inotify.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      const int code = errno;
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t count = 0;
        (void)!::read(Wake.get(), &count, sizeof count);
      }
      lock.lock();
      if (Stopping || FallingBack) break;
      if (ready < 0 && code != EINTR) {
        fallBack(std::string("the file events could not be waited for: ") + std::strerror(code));
        break;
      }
      // Whatever comes within the burst's span is announced with it.
      if (Changed.wait_for(lock, Coalesce, [&] { return Stopping; })) break;
      drain();
      if (Unannounced) announce();
    }
  }

  void tick() {
    std::unique_lock lock(Mutex);
    while (!Stopping)
      if (!Changed.wait_for(lock, FallbackPoll, [&] { return Stopping; })) announce();
  }
};

StampKeeper::StampKeeper(platform::WorkerPool* pool) : StampKeeper(pool, Options{}) {}

StampKeeper::StampKeeper(platform::WorkerPool* pool, Options options)
    : state_(std::make_unique<State>(pool, options)) {
  State& s = *state_;
  std::lock_guard lock(s.Mutex);
  s.Inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!s.Inotify) s.fallBack(std::string("inotify is not available: ") + std::strerror(errno));
  s.Wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!s.Wake) s.fallBack(std::string("the watcher of file events cannot be woken: ") + std::strerror(errno));
  try {
    s.Waiter = std::thread([&s] { s.wait(); });
  } catch (const std::system_error& err) {
    s.fallBack(std::string("the watcher of file events cannot start: ") + err.what());
  }
}

StampKeeper::~StampKeeper() {
  State& s = *state_;
  {
    std::lock_guard lock(s.Mutex);
    s.Stopping = true;
    s.Changed.notify_all();
  }
  s.nudge();
  if (s.Waiter.joinable()) s.Waiter.join();
}

platform::Result<std::string> StampKeeper::stamp() {
  State& s = *state_;
  try {
    std::lock_guard lock(s.Mutex);
    s.drain();
    if (s.FallingBack) return stampFontDirectories(s.Pool);
    if (!s.Stale && s.rootsMoved()) s.Stale = true;
    if (!s.Stale) return s.recheckLinks();
    s.Stale = false;
    return s.resync();
  } catch (const std::bad_alloc&) {
    std::lock_guard lock(s.Mutex);
    s.Stale = true;
    return {{}, platform::SystemError("stamp", "the font directories", ENOMEM)};
  }
}

std::uint64_t StampKeeper::waitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock lock(s.Mutex);
  if (!s.Waiter.joinable()) {
    // No waiter to tick: the generation comes from the clock's passing.
    const auto until = std::min(deadline, std::chrono::steady_clock::now() + FallbackPoll);
    s.Changed.wait_until(lock, until, [&] { return s.Generation != seen || s.Stopping; });
    if (s.Generation == seen && until != deadline) s.announce();
    return s.Generation;
  }
  s.Changed.wait_until(lock, deadline, [&] { return s.Generation != seen || s.Stopping; });
  return s.Generation;
}

std::uint64_t StampKeeper::generation() const { return state_->Generation; }

bool StampKeeper::watching() const {
  std::lock_guard lock(state_->Mutex);
  return !state_->FallingBack;
}

std::size_t StampKeeper::watchCount() const { return state_->Watches; }

}  // namespace service

#endif  // __linux__
