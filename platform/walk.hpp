#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

enum class FileType { Unknown, Regular, Directory, Symlink, Other };

struct WalkEntry {
  std::string_view name;  // the item's last path element; valid during the visit only
  bool isDir = false;
  FileType type = FileType::Unknown;
};

// Called once per visited item. path is valid during the call only: the walk
// reuses its storage. err is set when the item could not be examined, or for
// a directory whose entries could not be read (it is then not entered).
// Returning false ends the whole walk.
using WalkVisitor =
    std::function<bool(const std::string& path, const WalkEntry& entry, const Error& err)>;

// Visits root and everything below it: a directory before its entries, the
// entries in ascending byte order of their names, each fully before the
// next. Symbolic links are never followed below root, and root itself is
// examined without following a link at its last element (so "link/" is the
// linked directory, "link" the link).
void Walk(std::string_view root, const WalkVisitor& visit);

}  // namespace platform
