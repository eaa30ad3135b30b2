#pragma once

#include <cstddef>
#include <string>

#include "platform/error.hpp"

// Facts about the running process that each system gives its own way; one
// file per system implements them.
namespace platform {

// The absolute path of the running executable, links resolved.
[[nodiscard]] Result<std::string> ExecutablePath();

// The processors this process may run on, as its affinity mask says at the
// time of asking (a taskset or a container's limit, which the count of
// hardware threads ignores); at least one.
[[nodiscard]] std::size_t UsableProcessors();

}  // namespace platform
