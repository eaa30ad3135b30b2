#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/walk.hpp"

namespace findfont {

// The font directories in search order, the user's first, each ending in
// "/". Defined by the platform's unit (fontdirs_darwin, fontdirs_linux) or
// by the build's FONTBRIDGE_FONT_DIRS.
[[nodiscard]] std::vector<std::string> getFontDirectories();

[[nodiscard]] std::string expandUser(std::string_view path);
[[nodiscard]] bool isFontFile(std::string_view fileName);
// name without its extension: the part from the last "." that comes after
// the last "/" to the end.
[[nodiscard]] std::string_view stripExtension(std::string_view name);

// Hands found every font file path under the font directories, in walk
// order, as soon as the walk reaches it, so that the caller can start on it
// while the walk goes on. With each path comes the directory holding it,
// open (null when the walk could not keep it), for opening the file by its
// last element there. found returns false to end the walk. Returns the
// resource error (Error::resource) that ended the walk, if it met one, since
// the paths handed over are then not all there are; items unusable for
// their own reasons are skipped.
[[nodiscard]] platform::Error List(
    const std::function<bool(const std::string& path, const platform::DirectoryHandle& directory)>& found);

// List's walk in parts that threads can share: a font file directly inside
// a font directory (or a font directory that is itself a file), or a
// directory directly inside one, to be walked on its own by ListBelow.
// List's paths are the parts' in their order, each directory's replaced by
// what ListBelow finds under it.
struct ListPart {
  std::string Path;
  platform::DirectoryHandle Directory;  // holding the file; null for a directory
  bool IsDirectory = false;
};

// Walks that share it hold at most platform::MaxOpenDirectories open.
using OpenCount = std::shared_ptr<std::atomic<std::size_t>>;

// Every part of List's walk, in its order; errors as List's.
[[nodiscard]] platform::Error ListParts(const OpenCount& open, std::vector<ListPart>& parts);

// Hands found every font file below part, a directory of ListParts, in
// List's order, as List would; found returns false to end the walk. Errors
// as List's.
[[nodiscard]] platform::Error ListBelow(
    const ListPart& part, const OpenCount& open,
    const std::function<bool(const std::string& path, const platform::DirectoryHandle& directory)>& found);

// What List's walk meets, for a watcher of the font directories: each
// directory it enters (a font directory first), once its entries have been
// read, and each font file it hands over, with whether a symbolic link
// names it (its facts are then those of a target that may lie anywhere).
struct WalkedItem {
  const std::string& Path;
  bool IsDirectory = false;
  bool IsLink = false;
  bool IsFontDirectory = false;  // the first item of each font directory's walk
};

// List's walk, in its order and by its rules, telling every item above to
// seen; seen returns false to end the walk. Errors as List's.
[[nodiscard]] platform::Error ListEntered(const std::function<bool(const WalkedItem& item)>& seen);

// A font file found for a request: its path, and the file open for reading.
struct FoundFont {
  std::string Path;
  platform::RegularFile File;
};

// The font file that fileName names, opened: a full path inside a font
// directory where the walk would reach it, else the best exact or partial
// match of its last element. The file is opened in the directory where it
// was found, so it is the file that was checked. A file that a symbolic
// link below the font directory leads to is taken only when it is a font
// (its first bytes sniff as one, or the native library finds faces in it),
// judged on the descriptor returned; anything else behind a link is passed
// over for the next match, as if it were not there. Errors: the not-found
// error, the error of opening the file found, or a resource error that cut
// the lookup short.
[[nodiscard]] platform::Result<FoundFont> Find(std::string_view fileName);

}  // namespace findfont
