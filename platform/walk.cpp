#include "platform/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/file_io.hpp"

namespace platform {
namespace {

using Directory = std::unique_ptr<DIR, Free<&closedir>>;

FileType typeFromMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

FileType typeFromDirent(unsigned char type) {
  switch (type) {
    case DT_REG:
      return FileType::Regular;
    case DT_DIR:
      return FileType::Directory;
    case DT_LNK:
      return FileType::Symlink;
    case DT_UNKNOWN:
      return FileType::Unknown;
    default:
      return FileType::Other;
  }
}

// Joins name to the directory path held in path, by one "/".
void appendName(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
}

struct Child {
  std::size_t nameAt = 0;  // into Listing::names
  std::size_t nameSize = 0;
  FileType type = FileType::Unknown;
  int statErrno = 0;  // set when an entry of unknown type could not be examined
};

// A directory's entries: their names side by side in one string, so that a
// listing costs a few allocations whatever its size.
struct Listing {
  std::string names;
  std::vector<Child> children;  // in ascending byte order of names
  Error err;

  [[nodiscard]] std::string_view name(const Child& c) const noexcept {
    return std::string_view(names).substr(c.nameAt, c.nameSize);
  }
};

// The open directories of one walk, counted so that the walk keeps no more
// than its share of descriptors, however long visitors keep them.
class DirectoryOpener {
 public:
  explicit DirectoryOpener(std::shared_ptr<std::atomic<std::size_t>> openCount)
      : openCount_(openCount ? std::move(openCount) : std::make_shared<std::atomic<std::size_t>>(0)) {}

  // The directory at path, which is name in parent when parent is open:
  // opened by name there, since that skips looking up the rest of the path
  // again. A child directory is never a link unless the tree changed under
  // the walk, and then it is not followed. A path too long for the kernel
  // is still given to it whole, so that it fails as it always has.
  [[nodiscard]] Result<Directory> open(const std::string& path, std::string_view name,
                                       const DirectoryHandle& parent) const {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    const int fd = parent && path.size() < PATH_MAX
                       ? ::openat(parent->fd(), std::string(name).c_str(), flags | O_NOFOLLOW)
                       : ::open(path.c_str(), flags);
    if (fd < 0) return {{}, SystemError("open", path, errno)};
    Directory dir(fdopendir(fd));
    if (!dir) {
      const int code = errno;
      const UniqueFd unclaimed{fd};  // fdopendir takes the descriptor only when it succeeds
      return {{}, SystemError("open", path, code)};
    }
    return {std::move(dir), {}};
  }

  // A descriptor of dir for its entries' visitors while the walk's count
  // allows; otherwise, or when none can be had, they go without.
  [[nodiscard]] DirectoryHandle share(DIR* dir) {
    if (openCount_->fetch_add(1, std::memory_order_relaxed) >= MaxOpenDirectories) {
      openCount_->fetch_sub(1, std::memory_order_relaxed);
      return nullptr;
    }
    UniqueFd fd{::fcntl(dirfd(dir), F_DUPFD_CLOEXEC, 0)};
    if (!fd) {
      openCount_->fetch_sub(1, std::memory_order_relaxed);
      return nullptr;
    }
    return std::make_shared<const OpenDirectory>(std::move(fd), openCount_);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> openCount_;
};

// Reads a directory's entries completely; the caller closes it before any of
// them is walked. Only an entry whose type readdir cannot tell costs an
// fstatat.
Listing readEntries(const std::string& path, DIR* dir) {
  Listing listing;
  for (;;) {
    errno = 0;
    const dirent* d = readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        listing.children.clear();
        listing.err = SystemError("readdir", path, errno);
      }
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    Child child{listing.names.size(), name.size(), typeFromDirent(d->d_type), 0};
    if (d->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (fstatat(dirfd(dir), d->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        child.type = typeFromMode(info.st_mode);
      } else {
        child.statErrno = errno;
      }
    }
    listing.names.append(name);
    listing.children.push_back(child);
  }
  // string_view compares as unsigned bytes, which is the order we promise.
  std::sort(listing.children.begin(), listing.children.end(),
            [&](const Child& a, const Child& b) { return listing.name(a) < listing.name(b); });
  return listing;
}

// path holds the directory's path on entry and on return; in between it
// grows by each child's name in turn. Returns false once the visitor asked
// to stop.
bool walkDirectory(std::string& path, const WalkEntry& entry, std::size_t depth, const WalkVisitor& visit,
                   DirectoryOpener& opener, std::size_t enterDepth) {
  Listing listing;
  DirectoryHandle self;
  {
    auto opened = opener.open(path, entry.name, entry.parent);
    if (opened.err) return visit(path, entry, opened.err);
    listing = readEntries(path, opened.value.get());
    if (!listing.err) self = opener.share(opened.value.get());
  }  // the stream closes before the entries are walked
  if (!visit(path, entry, listing.err)) return false;
  if (listing.err) return true;
  const std::size_t length = path.size();
  for (const Child& child : listing.children) {
    const WalkEntry childEntry{listing.name(child), child.type == FileType::Directory, child.type, self};
    appendName(path, childEntry.name);
    bool goOn = true;
    if (child.statErrno != 0) {
      goOn = visit(path, childEntry, SystemError("lstat", path, child.statErrno));
    } else if (childEntry.isDir && depth + 1 <= enterDepth) {
      goOn = walkDirectory(path, childEntry, depth + 1, visit, opener, enterDepth);
    } else {
      goOn = visit(path, childEntry, Error{});
    }
    path.resize(length);
    if (!goOn) return false;
  }
  return true;
}

}  // namespace

std::string_view LastElement(std::string_view path) {
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.empty() ? "." : "/";
  const std::size_t slash = path.find_last_of('/', end);
  const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
}

void Walk(std::string_view root, const WalkVisitor& visit) { Walk(root, visit, WalkOptions{}); }

void Walk(std::string_view root, const WalkVisitor& visit, const WalkOptions& options) {
  std::string path(root);
  const std::string name(LastElement(path));
  WalkEntry entry{name, false, FileType::Unknown, nullptr};
  // A path with a NUL byte would name a different, shorter path to the kernel.
  if (path.find('\0') != std::string::npos) {
    visit(path, entry, SystemError("lstat", path, EINVAL));
    return;
  }
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    visit(path, entry, SystemError("lstat", path, errno));
    return;
  }
  entry.type = typeFromMode(info.st_mode);
  entry.isDir = entry.type == FileType::Directory;
  if (!entry.isDir) {
    visit(path, entry, Error{});
    return;
  }
  path.reserve(path.size() + 256);
  DirectoryOpener opener(options.OpenCount);
  walkDirectory(path, entry, 0, visit, opener, options.EnterDepth);
}

}  // namespace platform
