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

// Runs this executable afresh, once and first thing, with the allocator's
// per-thread caches kept to blocks of up to 128 bytes, unless the
// environment sets those caches itself. Each thread's cache holds up to
// seven freed blocks of every size up to 1 KiB, scattered over the heaps,
// and each such block keeps its page resident long after the work that
// freed it: after a listing, some hundred KiB a thread that no trimming
// returns. The small blocks keep their cache: a preview, whose subsetting
// goes through them by the thousand, takes a third longer without it.
// glibc takes this setting only from the environment at start. Returns
// when the process goes on as it is: the caches were set already, or
// running afresh failed.
void RestartWithSmallThreadCaches(char* const argv[]) noexcept;

// Fixes the allocator's thresholds, once at start, before any thread but
// the first exists: blocks of many MiB are mapped on their own and
// unmapped when freed, and free memory at the top of each thread's heap
// goes back to the system past a small bound. Left to itself the allocator
// raises both with the largest block it has seen freed, and then keeps the
// peak of every thread's heap for good; and a trimmed heap keeps no spare
// room at its top.
void BoundFreeMemory() noexcept;

// Gives the calling thread a heap of its own for good. A thread takes its
// heap at its first allocation: a fresh one while the allocator has heaps
// to spare, else one that other threads use, and then every allocation
// and free of two busy threads on one heap waits for the other's. For a
// thread that works beside others, first thing, before threads that come
// and go exist.
void TakeThreadHeap() noexcept;

// Gives the memory the allocator holds free back to the system, as far as
// it can, the calling thread's heap included (ReleaseThreadFreeMemory); a
// burst of large requests otherwise leaves the process at its peak size.
void ReleaseFreeMemory() noexcept;

// Gives back the free memory at the top of the calling thread's own heap,
// which the allocator returns only when that thread frees a large block:
// for a thread that lives on between jobs, once it has nothing to do.
void ReleaseThreadFreeMemory() noexcept;

}  // namespace platform
