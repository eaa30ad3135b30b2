#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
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
// last element there.
void List(const std::function<void(const std::string& path, const platform::DirectoryHandle& directory)>& found);

// The font file that fileName names: a full path inside a font directory,
// else the best exact or partial match of its last element.
[[nodiscard]] platform::Result<std::string> Find(std::string_view fileName);

}  // namespace findfont
