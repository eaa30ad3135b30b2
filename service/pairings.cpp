/*
 * Keeps the paired sites and their keys in one text file, a line for each site, and answers
 * readers from a snapshot in memory. A reader stats the path and reads the file again only when
 * its FileId differs from the snapshot's. grant and remove go through rewrite, which takes a lock
 * file, reads afresh, changes the list and renames a whole new file into place. It leaves the
 * snapshot alone: the next reader notices the new FileId. A fault anywhere in the file means no
 * sites at all, and rewrite refuses to replace a faulty file. mutex_ guards the snapshot and the
 * last fault printed, not the file.
 */
#include "service/pairings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "gather/findfont.hpp"
#include "platform/file_io.hpp"
#include "platform/hex.hpp"
#include "platform/unique_fd.hpp"
#include "private_files.hpp"
#include "service/origin.hpp"
#include "service/random.hpp"

namespace service {
namespace {

// The file holds a key as twice as many hexadecimal digits, so another length here would make
// existing files faulty.
constexpr std::size_t KeyBytes = 16;

// What tells one version of the file from another without reading it. A
// writer here always moves the modification time forward, so a file
// replaced by one of the same size, even on a reused inode, differs.
struct FileId {
  // Missing is a normal state that means no sites; Failed is a fault that is reported.
  enum class Kind { Missing, Present, Failed };
  Kind kind = Kind::Missing;
  int error = 0;  // Failed: the stat's errno
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  // Two ids of a missing file from statFile are equal, so absence is remembered like any other
  // state. The change time also shows an edit after which the modification time was set back.
  bool operator==(const FileId& o) const {
    return kind == o.kind && error == o.error && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileId idOf(const struct stat& st) {
  FileId id;
  id.kind = FileId::Kind::Present;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
#ifdef __APPLE__
  id.mtime = st.st_mtimespec;
  id.ctime = st.st_ctimespec;
#else
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
#endif
  return id;
}

FileId statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return idOf(st);
  FileId id;
  id.kind = errno == ENOENT ? FileId::Kind::Missing : FileId::Kind::Failed;
  id.error = errno;
  return id;
}

// Lets a std::string_view look up a std::string key without a copy.
struct TextHash {
  using is_transparent = void;
  // The lookup by view needs both this hash and std::equal_to<> to be transparent. The standard
  // gives a string and a view of the same text the same hash.
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Upper-case digits are refused, so a key has one spelling, the one HexLower writes. After a false
// return the key may hold the first few bytes and has to be dropped.
bool keyFromHex(std::string_view hex, std::string* key) {
  if (hex.size() != 2 * KeyBytes) return false;
  key->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int byte = 0;
    for (const char c : hex.substr(i, 2)) {
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else {
        return false;
      }
      // "3f" gives 3, then 3 * 16 + 15 = 63.
      byte = byte * 16 + digit;
    }
    key->push_back(static_cast<char>(byte));
  }
  return true;
}

// Decimal digits, no sign and no leading zero, within 64 bits.
bool timeFromText(std::string_view text, std::int64_t* time) {
  // The largest 64-bit value, 9223372036854775807, has 19 digits. A lone "0" is accepted.
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return false;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    // Tested before multiplying, since signed overflow is undefined. At 922337203685477580 a next
    // digit 7 still passes, while 8 lowers the bound to 922337203685477579 and is refused.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return false;
    value = value * 10 + (c - '0');
  }
  *time = value;
  return true;
}

// The inverse of parsePairings, which insists on the single spaces and on the newline after the
// last row too. An empty list gives an empty text, which reads back as no sites.
std::string serialise(const std::vector<PairedSite>& sites) {
  std::string text;
  for (const PairedSite& site : sites)
    text.append(site.origin).append(" ").append(platform::HexLower(site.key)).append(" ").append(std::to_string(site.pairedAt))
        .append("\n");
  return text;
}

std::string lineFault(std::string_view path, std::size_t line, std::string_view what) {
  std::string text = "the pairings file ";
  text.append(path).append(" cannot be used: line ").append(std::to_string(line)).append(" ").append(what);
  return text;
}

std::string fileFault(std::string_view path, std::string_view what) {
  std::string text = "the pairings file ";
  text.append(path).append(" cannot be used: ").append(what);
  return text;
}

struct Loaded {
  FileId id;
  Pairings::State state;
};

// Reads the file as it is now; its id is the one of what was read.
Loaded load(const std::string& path) {
  Loaded loaded;
  platform::Result<platform::RegularFile> file = platform::OpenRegularFile(path);
  if (file.err) {
    // With no descriptor to ask, the id comes from the path. A file that may not be opened keeps
    // this fault until its id changes, and a change of permissions does that through the change
    // time.
    loaded.id = statFile(path);
    // Gone between the stat and the open: no sites, as when it never was.
    if (loaded.id.kind == FileId::Kind::Missing) return loaded;
    loaded.state.fault = fileFault(path, "it cannot be read (" + file.err.text + ")");
    return loaded;
  }
  struct stat st {};
  // The id comes from the open descriptor, so a rename in the meantime cannot put a new file's id
  // beside the old one's contents. It is taken before the read, so that a later write shows as a
  // difference.
  if (::fstat(file.value.Fd.get(), &st) != 0) {
    loaded.id = statFile(path);
    loaded.state.fault = fileFault(path, "it cannot be read (" + platform::SystemError("stat", path, errno).text + ")");
    return loaded;
  }
  loaded.id = idOf(st);
  // The id is set already, so the refusal is remembered and the file is not opened again until it
  // changes.
  if (file.value.Size > MaxPairingsFileBytes) {
    loaded.state.fault =
        fileFault(path, "it is larger than " + std::to_string(MaxPairingsFileBytes) +
                            " bytes, more than its sites need");
    return loaded;
  }
  std::string text(static_cast<std::size_t>(file.value.Size), '\0');
  platform::Result<std::size_t> got = platform::ReadAt(file.value.Fd.get(), 0, text, path);
  if (got.err) {
    loaded.state.fault = fileFault(path, "it cannot be read (" + got.err.text + ")");
    return loaded;
  }
  // Fewer bytes may come than the size promised. A row cut in the middle then lacks its newline
  // and parsePairings reports it.
  text.resize(got.value);
  loaded.state = parsePairings(text, path);
  return loaded;
}

// Reads errno, so it has to be called before anything else can change it.
platform::Error systemError(std::string_view operation, const std::string& path) {
  return platform::SystemError(operation, path, errno);
}

// A modification time after both the clock's and the old file's, so that
// the new file never looks like the old one to a reader's stat.
timespec laterThan(const FileId& old) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (old.kind != FileId::Kind::Present) return now;
  const bool ahead =
      now.tv_sec > old.mtime.tv_sec || (now.tv_sec == old.mtime.tv_sec && now.tv_nsec > old.mtime.tv_nsec);
  if (ahead) return now;
  // The clock was set back, or has not moved since the last write. One nanosecond more is enough:
  // an old time of 100 s and 999999999 ns becomes 101 s and 0 ns.
  timespec next = old.mtime;
  if (++next.tv_nsec >= 1000000000L) {
    next.tv_nsec = 0;
    ++next.tv_sec;
  }
  return next;
}

// Writes text as the file's whole new content: a new file, flushed, renamed
// over the old one, the directory flushed, so that after a crash the path
// holds the old file or the new one.
platform::Error replaceFile(const std::string& dir, const std::string& path, std::string_view text,
                            const FileId& old) {
  // The new file lies in the same directory because rename replaces a file atomically only within
  // one file system.
  const std::string fresh = dir + "/pairings.new";
  // A leftover of a writer that died is ours to drop: the lock is held.
  if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) return systemError("unlink", fresh);
  // The time is set while the file still has its temporary name, so no reader finds it at the real
  // path with another one.
  const timespec modified = laterThan(old);
  if (platform::Error err = writeNewPrivateFile(fresh, text, &modified)) return err;
  if (::rename(fresh.c_str(), path.c_str()) != 0) return systemError("rename", fresh);
  return syncDirectory(dir);
}

}  // namespace

// Not changed once current() has published it, so readers use it without the mutex, and one that
// still holds an old snapshot keeps it alive.
struct Pairings::Snapshot {
  FileId id;
  State state;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> keys;  // empty while faulty
};

Pairings::State parsePairings(std::string_view text, std::string_view path) {
  Pairings::State parsed;
  // The keys are views into the caller's text, which stays in place: remove_prefix moves only the
  // view.
  std::unordered_map<std::string_view, std::size_t> lineOf;
  std::size_t line = 0;
  // A fault anywhere leaves no site to honour.
  const auto fail = [&](std::string_view what) {
    parsed.sites.clear();
    parsed.fault = lineFault(path, line, what);
    return parsed;
  };
  while (!text.empty()) {
    ++line;
    // Every earlier row added one site, so the line number is also the count of sites this row
    // would make.
    if (line > MaxPairedSites)
      return fail("is one more than the " + std::to_string(MaxPairedSites) + " sites there may be");
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return fail("does not end in a newline (the file is cut short)");
    const std::string_view row = text.substr(0, end);
    text.remove_prefix(end + 1);

    const std::size_t first = row.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : row.find(' ', first + 1);
    // A row needs exactly two spaces. Two in a row leave an empty key, which keyFromHex refuses.
    if (second == std::string_view::npos || row.find(' ', second + 1) != std::string_view::npos)
      return fail("is not an origin, a key and a time, each after one space");
    PairedSite site;
    const std::string_view origin = row.substr(0, first);
    platform::Result<SiteOrigin> reparsed = parseSiteOrigin(origin);
    // Lookups and the check for duplicates compare bytes, so another spelling of the same origin
    // would miss both.
    if (reparsed.err || reparsed.value.serialised != origin)
      return fail("does not start with an origin as a browser writes it");
    if (!keyFromHex(row.substr(first + 1, second - first - 1), &site.key))
      return fail("has a key that is not 32 lower-case hexadecimal digits");
    if (!timeFromText(row.substr(second + 1), &site.pairedAt))
      return fail("has a time that is not a count of seconds in decimal digits");
    // emplace leaves an existing entry alone and returns it, so the message names the line that
    // came first.
    if (const auto [at, added] = lineOf.emplace(origin, line); !added)
      return fail("pairs the same site as line " + std::to_string(at->second));
    site.origin = std::string(origin);
    parsed.sites.push_back(std::move(site));
  }
  return parsed;
}

Pairings::Pairings(std::string path) : path_(std::move(path)) {}

Pairings::~Pairings() = default;

// Threads that see the same change wait for the mutex in turn: the first reads the file, and the
// others find a snapshot whose id matches theirs.
std::shared_ptr<const Pairings::Snapshot> Pairings::current() {
  const FileId id = statFile(path_);
  std::lock_guard lock(mutex_);
  if (snapshot_ && snapshot_->id == id) return snapshot_;

  auto fresh = std::make_shared<Snapshot>();
  if (id.kind == FileId::Kind::Failed) {
    fresh->id = id;
    fresh->state.fault =
        fileFault(path_, "it cannot be read (" + platform::SystemError("stat", path_, id.error).text + ")");
  } else if (id.kind == FileId::Kind::Present) {
    Loaded loaded = load(path_);
    // The id from load replaces the one from the stat above, which may belong to a version of the
    // file that has been replaced since.
    fresh->id = loaded.id;
    fresh->state = std::move(loaded.state);
  } else {
    fresh->id = id;
  }
  if (fresh->state.fault.empty()) {
    fresh->keys.reserve(fresh->state.sites.size());
    for (const PairedSite& site : fresh->state.sites) fresh->keys.emplace(site.origin, site.key);
  }
  // A fault is printed when its text changes, not at every request. A mended file resets
  // faultSaid_, so the same fault is printed again if it returns.
  if (fresh->state.fault != faultSaid_) {
    if (!fresh->state.fault.empty()) std::fprintf(stderr, "fontbridge: %s\n", fresh->state.fault.c_str());
    faultSaid_ = fresh->state.fault;
  }
  snapshot_ = std::move(fresh);
  return snapshot_;
}

// An unknown site and a faulty file both give nullopt, since the keys are empty while there is a
// fault. The key is returned as a copy because the snapshot may be gone after the call.
std::optional<std::string> Pairings::keyFor(std::string_view origin) {
  const std::shared_ptr<const Snapshot> snapshot = current();
  const auto found = snapshot->keys.find(origin);
  if (found == snapshot->keys.end()) return std::nullopt;
  return found->second;
}

Pairings::State Pairings::state() { return current()->state; }

// The change gets the list as read under the lock and returns true to have it written, false to
// leave the file alone, or an error to give up. It must not call grant or remove: they would wait
// for the lock this call holds.
platform::Error Pairings::rewrite(
    const std::function<platform::Result<bool>(std::vector<PairedSite>& sites)>& change) {
  const std::size_t slash = path_.find_last_of('/');
  // "/a/b/pairings" gives the directory "/a/b"; both "pairings" and "/pairings" are refused.
  if (slash == std::string::npos || slash == 0) return {"the pairings file " + path_ + " is not in a directory"};
  const std::string dir = path_.substr(0, slash);
  if (platform::Error err = makeDirectory(dir)) return err;

  // Writers of every process of the user take this lock, so that none
  // writes over a change it has not read.
  const std::string lockPath = dir + "/pairings.lock";
  // The lock has a file of its own because the pairings file is replaced by rename, and a lock on
  // it would stay with the old one. Each call opens its own descriptor, so flock also keeps
  // threads of one process apart. Closing the descriptor on return releases the lock, after the
  // new file is in place.
  platform::UniqueFd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lockFd) return systemError("open", lockPath);
  while (::flock(lockFd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return systemError("flock", lockPath);

  // Read here and not taken from current(), whose snapshot may predate another writer's change.
  Loaded loaded = load(path_);
  // A fault comes with an empty list, so writing now would wipe out every site in the file.
  if (!loaded.state.fault.empty()) return {loaded.state.fault + "; it is left as it is until it is mended or removed"};
  platform::Result<bool> changed = change(loaded.state.sites);
  if (changed.err) return std::move(changed.err);
  if (!changed.value) return {};
  return replaceFile(dir, path_, serialise(loaded.state.sites), loaded.id);
}

platform::Result<std::string> Pairings::grant(std::string_view origin, std::int64_t now) {
  platform::Result<SiteOrigin> parsed = parseSiteOrigin(origin);
  // The same test as in parsePairings: an origin that fails it would make the whole file faulty
  // once written. A negative time, refused next, would do so too, as timeFromText takes no sign.
  if (parsed.err || parsed.value.serialised != origin)
    return {{}, {"cannot pair \"" + std::string(origin) + "\": it is not an origin as a browser writes it"}};
  if (now < 0) return {{}, {"cannot pair a site: the clock is before 1970"}};
  std::string key = randomBytes(KeyBytes);
  if (key.empty()) return {{}, {"cannot pair a site: the system's random source failed"}};

  platform::Error err = rewrite([&](std::vector<PairedSite>& sites) -> platform::Result<bool> {
    // A site already paired gets a new key and time in its old place, and keyFor then stops giving
    // the former key. This comes before the limit is tested, so pairing again works when the list
    // is full.
    for (PairedSite& site : sites) {
      if (site.origin == origin) {
        site.key = key;
        site.pairedAt = now;
        return {true, {}};
      }
    }
    if (sites.size() >= MaxPairedSites)
      return {false, {std::to_string(MaxPairedSites) + " sites are paired already, the most there may be: "
                                                       "remove one on the sites page to pair another"}};
    sites.push_back({std::string(origin), key, now});
    return {true, {}};
  });
  if (err) return {{}, std::move(err)};
  // The key is handed out only after rewrite has succeeded, so the caller never gets one that was
  // not stored.
  return {std::move(key), {}};
}

// An origin that is not in the list erases nothing, so the file is not written and no error is
// returned.
platform::Error Pairings::remove(std::string_view origin) {
  return rewrite([&](std::vector<PairedSite>& sites) -> platform::Result<bool> {
    return {std::erase_if(sites, [&](const PairedSite& site) { return site.origin == origin; }) > 0, {}};
  });
}

// A path that kept its "~" would count as relative, and rewrite would make a directory of that
// name under the working directory; hence the error.
platform::Result<std::string> pairingsPath() {
#ifdef __APPLE__
  constexpr std::string_view relative = "~/Library/Application Support/fontbridge/pairings";
#else
  constexpr std::string_view relative = "~/.local/state/fontbridge/pairings";
#endif
  std::string path = findfont::expandUser(relative);
  // expandUser gives the path back as it was when the home is unknown.
  if (path.starts_with('~'))
    return {{}, {"the home directory of this user is unknown, so the pairings file has no place"}};
  return {std::move(path), {}};
}

}  // namespace service
