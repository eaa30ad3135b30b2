#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <string>

namespace platform {

namespace {

std::uint64_t asCount(rlim_t value) {
  return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(value);
}

}  // namespace

Result<std::uint64_t> RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return {DescriptorLimit(), {std::string("getrlimit RLIMIT_NOFILE: ") + std::strerror(errno)}};
  rlim_t wanted = limit.rlim_max;
#ifdef __APPLE__
  // macOS refuses a soft limit above OPEN_MAX, however high the hard one.
  wanted = std::min<rlim_t>(wanted, OPEN_MAX);
#endif
  if (limit.rlim_cur != RLIM_INFINITY && (wanted == RLIM_INFINITY || wanted > limit.rlim_cur)) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return {asCount(before), {std::string("setrlimit RLIMIT_NOFILE: ") + std::strerror(errno)}};
  }
  return {asCount(limit.rlim_cur), {}};
}

std::uint64_t DescriptorLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::uint64_t>::max();
  return asCount(limit.rlim_cur);
}

}  // namespace platform
