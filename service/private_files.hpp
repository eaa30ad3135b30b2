#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace service {

// The directory and each missing parent, made with mode 0700 whatever the
// umask: what the service keeps there is the user's alone.
[[nodiscard]] platform::Error makeDirectory(const std::string& dir);

// Writes the whole of text to fd, across short writes and interruptions;
// an error names path.
[[nodiscard]] platform::Error writeAll(int fd, std::string_view text, const std::string& path);

}  // namespace service
