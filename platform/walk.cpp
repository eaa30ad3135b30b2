#include "platform/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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
std::string baseName(std::string_view path) {
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.empty() ? "." : "/";
  const std::size_t slash = path.find_last_of('/', end);
  const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
  return std::string(path.substr(begin, end + 1 - begin));
}

std::string joinPath(std::string_view parent, std::string_view name) {
  std::string path(parent);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

struct Child {
  WalkEntry entry;
  Error err;
};

struct Listing {
  std::vector<Child> children;  // in ascending byte order of names
  Error err;
};

// Reads a directory's entries completely and closes it before any of them is
// walked, so a deep tree holds one descriptor at a time.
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
    Child child;
    child.entry.name = std::string(name);
    child.entry.type = typeFromDirent(d->d_type);
    if (d->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (fstatat(dirfd(dir.get()), d->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        child.entry.type = typeFromMode(info.st_mode);
      } else {
        child.err = systemError("lstat", joinPath(path, name), errno);
      }
    }
    child.entry.isDir = child.entry.type == FileType::Directory;
    listing.children.push_back(std::move(child));
  }
  // std::string compares as unsigned bytes, which is the order we promise.
  std::sort(listing.children.begin(), listing.children.end(),
            [](const Child& a, const Child& b) { return a.entry.name < b.entry.name; });
  return listing;
}

// Returns false once the visitor asked to stop.
bool walkDirectory(const std::string& path, const WalkEntry& entry, const WalkVisitor& visit) {
  const Listing listing = readEntries(path);
  if (!visit(path, entry, listing.err)) return false;
  if (listing.err) return true;
  for (const Child& child : listing.children) {
    const std::string childPath = joinPath(path, child.entry.name);
    const bool goOn = child.entry.isDir && !child.err
                          ? walkDirectory(childPath, child.entry, visit)
                          : visit(childPath, child.entry, child.err);
    if (!goOn) return false;
  }
  return true;
}

}  // namespace

void Walk(std::string_view root, const WalkVisitor& visit) {
  const std::string path(root);
  WalkEntry entry;
  entry.name = baseName(path);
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
  walkDirectory(path, entry, visit);
}

}  // namespace platform
