#pragma once

#include <cstdint>

#include "platform/error.hpp"

namespace platform {

// Raises the process's soft limit on open descriptors to its hard limit (on
// macOS to OPEN_MAX at most, the most that system accepts). Returns the soft
// limit in force afterwards.
[[nodiscard]] Result<std::uint64_t> RaiseDescriptorLimit();

// The process's soft limit on open descriptors; UINT64_MAX when unlimited
// or unknown.
[[nodiscard]] std::uint64_t DescriptorLimit() noexcept;

}  // namespace platform
