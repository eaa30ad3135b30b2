#include <limits.h>
#include <malloc.h>
#include <sched.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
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

// Allocates size bytes and frees them, in a way the compiler cannot drop
// as doing nothing: what matters is what the allocator does meanwhile.
void allocateAndFree(std::size_t size) noexcept {
  void* block = std::malloc(size);
  asm volatile("" : : "r"(block) : "memory");
  std::free(block);
}

}  // namespace

void RestartWithSmallThreadCaches(char* const argv[]) noexcept {
  // A program run with more rights than its caller's gets its tunables
  // filtered, so the setting would never arrive.
  if (!GlibcAllocates || ::getauxval(AT_SECURE) != 0) return;
  constexpr const char* name = "GLIBC_TUNABLES";
  const char* given = std::getenv(name);
  if (given && std::strstr(given, "glibc.malloc.tcache")) return;
  try {
    const std::string before = given ? given : "";
    const std::string tunables = (before.empty() ? "" : before + ":") + "glibc.malloc.tcache_max=128";
    // By its path rather than /proc/self/exe: the kernel names a process
    // after the file it executes, and "exe" is not the name that ps, pgrep
    // or ss show a person looking for this service.
    const Result<std::string> self = ExecutablePath();
    if (self.err) return;
    if (::setenv(name, tunables.c_str(), 1) != 0) return;
    (void)::execv(self.value.c_str(), argv);
    // Still this process: it goes on with the caches, and its environment
    // as it was.
    if (given) {
      (void)::setenv(name, before.c_str(), 1);
    } else {
      (void)::unsetenv(name);
    }
  } catch (const std::bad_alloc&) {
  }
}

void BoundFreeMemory() noexcept {
  if (!GlibcAllocates) return;
  // Blocks up to a few MiB (a listing's pieces, its sort's buffers) are
  // reused from the heaps rather than mapped and unmapped every time; the
  // trimming threshold is the allocator's own starting value.
  (void)mallopt(M_MMAP_THRESHOLD, 4 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 128 << 10);
  // Room a trim leaves at a heap's top would stay resident at rest, in
  // every heap.
  (void)mallopt(M_TOP_PAD, 0);
  // Heaps for the first thread, the pool's threads and its thread for
  // posted jobs, one each (TakeThreadHeap), and as many again for the
  // threads of connections, each of which leaves its heap to the next when
  // it ends. Past that, connections share heaps rather than leave one each
  // behind, which the allocator never gives back.
  const std::size_t processors = std::min<std::size_t>(UsableProcessors(), 64);
  (void)mallopt(M_ARENA_MAX, static_cast<int>(2 * processors + 1));
}

void TakeThreadHeap() noexcept {
  if (GlibcAllocates) allocateAndFree(1);
}

// malloc_trim returns the free memory inside every thread's heap but not
// at its top; glibc trims a thread's top when that thread frees a block of
// 64 KiB or more that reaches it, which a block this size, below the
// threshold that maps large blocks apart, does.
void ReleaseThreadFreeMemory() noexcept {
  if (GlibcAllocates) allocateAndFree(std::size_t{96} << 10);
}

void ReleaseFreeMemory() noexcept {
  if (!GlibcAllocates) return;
  ReleaseThreadFreeMemory();
  (void)malloc_trim(0);
}

}  // namespace platform
