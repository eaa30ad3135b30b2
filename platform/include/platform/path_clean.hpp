#pragma once

#include <string>
#include <string_view>

namespace platform {

// The clean form of a URL path: rooted, runs of "/" merged, "." and ".."
// elements resolved, a trailing "/" kept.
[[nodiscard]] std::string CleanPath(std::string_view path);

}  // namespace platform
