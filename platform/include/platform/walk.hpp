#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

enum class FileType { Unknown, Regular, Directory, Symlink, Other };

// A directory of the walk, kept open for as long as anyone holds it, so that
// its entries can be opened by name instead of by their whole path. The
// walk counts its open directories in openCount, which outlives it.
class OpenDirectory {
 public:
  OpenDirectory(UniqueFd fd, std::shared_ptr<std::atomic<std::size_t>> openCount) noexcept
      : fd_(std::move(fd)), openCount_(std::move(openCount)) {}
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  ~OpenDirectory() { openCount_->fetch_sub(1, std::memory_order_relaxed); }

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::shared_ptr<std::atomic<std::size_t>> openCount_;
};

using DirectoryHandle = std::shared_ptr<const OpenDirectory>;

inline constexpr std::size_t MaxOpenDirectories = 32;

struct WalkEntry {
  std::string_view name;  // the item's last path element; valid during the visit only
  bool isDir = false;
  FileType type = FileType::Unknown;
  // The directory holding the item, open; the visitor may keep it. Null for
  // the root, and once the walk holds as many open directories as it may.
  DirectoryHandle parent;
};

// Called once per visited item. path is valid during the call only: the walk
// reuses its storage. err is set when the item could not be examined, or for
// a directory whose entries could not be read (it is then not entered);
// err.resource tells a shortage of descriptors or memory, after which the
// walk is no longer whole, from a fault of that item. Returning false ends
// the whole walk.
using WalkVisitor =
    std::function<bool(const std::string& path, const WalkEntry& entry, const Error& err)>;

// Visits root and everything below it: a directory before its entries, the
// entries in ascending byte order of their names, each fully before the
// next. Symbolic links are never followed below root, and root itself is
// examined without following a link at its last element (so "link/" is the
// linked directory, "link" the link). The walk and those who keep its
// directories hold at most MaxOpenDirectories of them open at once.
void Walk(std::string_view root, const WalkVisitor& visit);

// What a walk may be told beyond its root.
struct WalkOptions {
  // Directories deeper than this (root is 0) are visited, without error,
  // but neither opened nor entered, so that a caller may walk them apart.
  std::size_t EnterDepth = static_cast<std::size_t>(-1);
  // A count of open directories shared by walks that run together, which
  // then hold at most MaxOpenDirectories between them; null for the walk's
  // own count.
  std::shared_ptr<std::atomic<std::size_t>> OpenCount;
};

void Walk(std::string_view root, const WalkVisitor& visit, const WalkOptions& options);

// The last element of path once trailing slashes are removed: "." for an
// empty path, "/" for one made only of slashes.
[[nodiscard]] std::string_view LastElement(std::string_view path);

}  // namespace platform
