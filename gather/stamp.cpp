#include "gather/stamp.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <utility>

#include "gather/findfont.hpp"
#include "otherlib/otherlib.hpp"
#include "platform/file_io.hpp"
#include "platform/walk.hpp"

namespace findfont {
namespace {

// What a font directory was when its walk began.
enum class DirectoryState : char { Absent = 'a', Directory = 'd', Unreadable = 'u', NotDirectory = 'n' };

DirectoryState stateOf(const platform::WalkEntry& root, const platform::Error& err) {
  if (err) return root.isDir ? DirectoryState::Unreadable : DirectoryState::Absent;
  return root.isDir ? DirectoryState::Directory : DirectoryState::NotDirectory;
}

// The bytes the stamp is the hash of, written so that no two sequences of
// records give the same bytes: each record begins with its kind, each text
// carries its length, each number takes eight bytes, least significant
// first. They go to the hash in large pieces.
class StampInput {
 public:
  explicit StampInput(std::string_view seed) { text(seed); }

  void directory(std::string_view path, DirectoryState state) {
    buffer_ += 'D';
    text(path);
    buffer_ += static_cast<char>(state);
    flushWhenFull();
  }

  // info: null when the file could not be examined.
  void file(std::string_view path, const struct stat* info) {
    buffer_ += 'F';
    text(path);
    if (info) {
      buffer_ += 'S';
      number(static_cast<std::uint64_t>(info->st_size));
      time(info->st_mtim);
      number(static_cast<std::uint64_t>(info->st_ino));
      time(info->st_ctim);
    } else {
      buffer_ += 'U';
    }
    flushWhenFull();
  }

  [[nodiscard]] platform::Result<std::string> digest() {
    hash_.update(buffer_);
    buffer_.clear();
    return hash_.hexDigest(StampDigits);
  }

 private:
  static constexpr std::size_t FlushAt = 16384;

  void number(std::uint64_t value) {
    for (int i = 0; i < 8; ++i, value >>= 8) buffer_ += static_cast<char>(value & 0xff);
  }
  void time(const timespec& t) {
    number(static_cast<std::uint64_t>(t.tv_sec));
    number(static_cast<std::uint64_t>(t.tv_nsec));
  }
  void text(std::string_view bytes) {
    number(bytes.size());
    buffer_ += bytes;
  }
  void flushWhenFull() {
    if (buffer_.size() < FlushAt) return;
    hash_.update(buffer_);
    buffer_.clear();
  }

  otherlib::Sha256 hash_;
  std::string buffer_;
};

// The file a font file's path names, links followed, examined where the
// listing opens it: by name in the directory the walk kept open, else by
// the whole path, so that a path too long for the kernel fails here as it
// fails there. Returns 0 or the system's error code.
int examine(const std::string& path, const platform::WalkEntry& entry, struct stat& info) {
  int rc = 0;
  if (entry.parent && path.size() < PATH_MAX) {
    // The walk's path ends with the entry's name, and is terminated.
    rc = ::fstatat(entry.parent->fd(), path.c_str() + (path.size() - entry.name.size()), &info, 0);
  } else {
    rc = ::stat(path.c_str(), &info);
  }
  return rc == 0 ? 0 : errno;
}

platform::Result<std::string> stamp(std::string_view seed) {
  StampInput input(seed);
  for (const std::string& dir : getFontDirectories()) {
    platform::Error shortage;
    bool root = true;
    try {
      platform::Walk(dir, [&](const std::string& path, const platform::WalkEntry& entry,
                              const platform::Error& err) {
        if (err.resource) {
          shortage = err;
          return false;
        }
        if (root) {
          input.directory(path, stateOf(entry, err));
          root = false;
        }
        // The items List hands over.
        if (err || entry.isDir || !isFontFile(path)) return true;
        struct stat info {};
        const int code = examine(path, entry, info);
        if (platform::IsResourceError(code)) {
          shortage = platform::SystemError("stat", path, code);
          return false;
        }
        input.file(path, code == 0 ? &info : nullptr);
        return true;
      });
    } catch (const std::bad_alloc&) {
      shortage = platform::SystemError("walk", dir, ENOMEM);
    }
    if (shortage) return {{}, std::move(shortage)};
  }
  return input.digest();
}

}  // namespace

platform::Result<std::string> Stamp(std::string_view seed) {
  try {
    return stamp(seed);
  } catch (const std::bad_alloc&) {
    return {{}, {"stamp: out of memory", true}};
  }
}

}  // namespace findfont
