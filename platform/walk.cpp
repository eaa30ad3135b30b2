#include "platform/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {
namespace {

using Directory = std::unique_ptr<DIR, Free<&closedir>>;

Error systemError(std::string_view operation, std::string_view path, int code) {
  std::string text(operation);
  text.append(" ").append(path).append(": ").append(std::generic_category().message(code));
  return Error{std::move(text)};
}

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

// The last element once trailing slashes are removed.
std::string_view baseName(std::string_view path) {
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.empty() ? "." : "/";
  const std::size_t slash = path.find_last_of('/', end);
  const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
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

// Reads a directory's entries completely and closes it before any of them is
// walked, so a deep tree holds one descriptor at a time. Only an entry whose
// type readdir cannot tell costs an fstatat.
Listing readEntries(const std::string& path) {
  Listing listing;
  const Directory dir(opendir(path.c_str()));
  if (!dir) {
    listing.err = systemError("open", path, errno);
    return listing;
  }
  for (;;) {
    errno = 0;
    const dirent* d = readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) {
        listing.children.clear();
        listing.err = systemError("readdir", path, errno);
      }
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    Child child{listing.names.size(), name.size(), typeFromDirent(d->d_type), 0};
    if (d->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (fstatat(dirfd(dir.get()), d->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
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
bool walkDirectory(std::string& path, const WalkEntry& entry, const WalkVisitor& visit) {
  const Listing listing = readEntries(path);
  if (!visit(path, entry, listing.err)) return false;
  if (listing.err) return true;
  const std::size_t length = path.size();
  for (const Child& child : listing.children) {
    const WalkEntry childEntry{listing.name(child), child.type == FileType::Directory, child.type};
    appendName(path, childEntry.name);
    bool goOn = true;
    if (child.statErrno != 0) {
      goOn = visit(path, childEntry, systemError("lstat", path, child.statErrno));
    } else if (childEntry.isDir) {
      goOn = walkDirectory(path, childEntry, visit);
    } else {
      goOn = visit(path, childEntry, Error{});
    }
    path.resize(length);
    if (!goOn) return false;
  }
  return true;
}

}  // namespace

void Walk(std::string_view root, const WalkVisitor& visit) {
  std::string path(root);
  const std::string name(baseName(path));
  WalkEntry entry{name};
  // A path with a NUL byte would name a different, shorter path to the kernel.
  if (path.find('\0') != std::string::npos) {
    visit(path, entry, systemError("lstat", path, EINVAL));
    return;
  }
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    visit(path, entry, systemError("lstat", path, errno));
    return;
  }
  entry.type = typeFromMode(info.st_mode);
  entry.isDir = entry.type == FileType::Directory;
  if (!entry.isDir) {
    visit(path, entry, Error{});
    return;
  }
  path.reserve(path.size() + 256);
  walkDirectory(path, entry, visit);
}

}  // namespace platform
