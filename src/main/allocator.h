// The C library's allocator as the agent runs it. Untuned, glibc gives
// threads that allocate at once arenas of their own, up to eight per core,
// and what a thread frees stays in its arena: the blocking pool's and the
// tree walks' threads (tens of them on a large project) each kept what they
// freed. It also raises its mmap threshold to the largest block freed, so
// the large buffers of a pull or a saved map come back on the heap, where
// what is freed below live blocks is never returned. A session of 100,000
// files peaked near four times its live data. One arena and fixed
// thresholds keep it near its live data; bench/project_fs_session_bench
// measures this beside other caps, mimalloc and jemalloc.
//
// Call tune_allocator once at the start of the process, before any thread
// exists. A setting given in the environment (MALLOC_ARENA_MAX,
// MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_) wins over ours.
#pragma once

#include <malloc.h>

#include <cstdlib>

namespace stdin_agent {

inline constexpr int kMallocArenas = 1;
// Blocks from this size on are mapped on their own and unmapped when freed.
inline constexpr int kMallocMmapThreshold = 256 << 10;
// Free memory above this at the top of the heap is returned.
inline constexpr int kMallocTrimThreshold = 1 << 20;

inline void tune_allocator() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kMallocArenas);
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) ::mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) ::mallopt(M_TRIM_THRESHOLD, kMallocTrimThreshold);
}

}  // namespace stdin_agent
