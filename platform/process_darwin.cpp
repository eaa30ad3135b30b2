#include <mach-o/dyld.h>
#include <malloc/malloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/file_io.hpp"
#include "platform/process.hpp"

namespace platform {

Result<std::string> ExecutablePath() {
  std::uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {{}, {"cannot locate the executable"}};
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return {{}, SystemError("realpath", path, errno)};
  return {std::string(resolved), {}};
}

// macOS has no affinity masks: every online processor may run the process.
std::size_t UsableProcessors() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

// The system's allocator returns large blocks and idle regions by itself.
void RestartWithSmallThreadCaches(char* const[]) noexcept {}

void BoundFreeMemory() noexcept {}

void TakeThreadHeap() noexcept {}

void ReleaseFreeMemory() noexcept { (void)malloc_zone_pressure_relief(nullptr, 0); }

void ReleaseThreadFreeMemory() noexcept {}

}  // namespace platform
