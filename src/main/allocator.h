// The C library's allocator as the agent runs it. glibc gives threads that
// allocate at once arenas of their own, up to eight per core, and what a
// thread frees stays in its arena for that arena's next users: the blocking
// pool's and the tree walks' threads (tens of them on a large project) each
// kept what they freed, and a session of 100,000 files peaked near twice its
// live data. With a few arenas the threads share them and reuse each other's
// freed memory; measured beside the untuned allocator, mimalloc and jemalloc
// by bench/project_fs_session_bench.
//
// Call tune_allocator once at the start of the process, before any thread
// exists. MALLOC_ARENA_MAX in the environment wins over it.
#pragma once

#include <malloc.h>

#include <cstdlib>

namespace stdin_agent {

inline constexpr int kMallocArenas = 2;

inline void tune_allocator() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  ::mallopt(M_ARENA_MAX, kMallocArenas);
}

}  // namespace stdin_agent
