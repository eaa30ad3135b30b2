#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace service {

// The directory and each missing parent, made with mode 0700 whatever the
// umask: what the service keeps there is the user's alone.
[[nodiscard]] platform::Error makeDirectory(const std::string& dir);

// Writes text as the whole of a new file at path, which must not exist yet:
// mode 0600 whatever the umask, modified at the time given (if any), and
// flushed to disk before it is closed, so that a rename or link of it
// never shows a file half written. An error names the call and the path;
// a file left by one is the caller's to remove.
[[nodiscard]] platform::Error writeNewPrivateFile(const std::string& path, std::string_view text,
                                                  const timespec* modified = nullptr);

// Flushes the entries of directory dir to disk: a rename or link into it
// outlasts a crash once this returns.
[[nodiscard]] platform::Error syncDirectory(const std::string& dir);

}  // namespace service
