#include <limits.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <thread>

#include "platform/file_io.hpp"
#include "platform/process.hpp"

namespace platform {

Result<std::string> ExecutablePath() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {{}, SystemError("readlink", "/proc/self/exe", errno)};
  return {std::string(exe, static_cast<std::size_t>(n)), {}};
}

std::size_t UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

namespace {

// A sanitizer brings its own allocator: glibc's is then never set up, and
// tuning or trimming it reads memory that is not there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool GlibcAllocates = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool GlibcAllocates = false;
#else
constexpr bool GlibcAllocates = true;
#endif
#else
constexpr bool GlibcAllocates = true;
#endif

}  // namespace

void BoundFreeMemory() noexcept {
  if (!GlibcAllocates) return;
  // Blocks up to a few MiB (a listing's pieces, its sort's buffers) are
  // reused from the heaps rather than mapped and unmapped every time; the
  // trimming threshold is the allocator's own starting value.
  (void)mallopt(M_MMAP_THRESHOLD, 4 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 128 << 10);
  // One heap per processor: the pool's threads take one each, and the
  // threads of a burst of connections share them rather than leave a heap
  // each behind, which the allocator never gives back.
  (void)mallopt(M_ARENA_MAX, static_cast<int>(std::min<std::size_t>(UsableProcessors(), 64)));
}

// malloc_trim returns the free memory inside every thread's heap but not
// at its top; glibc trims a thread's top when that thread frees a block of
// 64 KiB or more that reaches it, which a block this size, below the
// threshold that maps large blocks apart, does.
void ReleaseThreadFreeMemory() noexcept {
  if (GlibcAllocates) std::free(std::malloc(std::size_t{96} << 10));
}

void ReleaseFreeMemory() noexcept {
  if (!GlibcAllocates) return;
  ReleaseThreadFreeMemory();
  (void)malloc_trim(0);
}

}  // namespace platform
