// The heap policy of the process: how glibc's allocator is run.
//
// Untuned, glibc gives threads that allocate at once arenas of their own, up
// to eight per core, and what a thread frees stays in its arena: the blocking
// pool's and the tree walks' threads (tens of them on a large project) each
// kept what they freed. It also raises the size from which a block is mapped
// on its own to the largest block freed so far (up to 32 MiB), so after the
// first large input (a pull's buffers, a saved map, a tool answer, a page)
// the next ones come from the arenas, where what is freed below live blocks
// stays resident. A 100,000-file session peaked near four times its live
// data, and each large tool answer left its size behind.
//
// One arena and fixed thresholds keep the process near its live data:
// bench/project_fs_session_bench measures this beside other caps, mimalloc
// and jemalloc; bench/large_inputs_bench and tool_arguments_memory_bench
// measure large inputs with and without it.
//
// Call tune_heap once at process start, before any thread exists. A setting
// given in the environment (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_,
// MALLOC_TRIM_THRESHOLD_) wins over ours; where the allocator ignores them (a
// sanitizer's), nothing else changes.
#pragma once

namespace base {

inline constexpr int kHeapArenas = 1;
// Blocks from this size on are mapped on their own and unmapped when freed,
// unless free space among the arena's live blocks fits them (glibc looks
// there first): those stay resident when freed until a trim
// (runtime::trim_heap_soon).
inline constexpr int kMappedBlockBytes = 256 << 10;
// Free memory above this at the top of the heap is returned.
inline constexpr int kHeapTrimBytes = 1 << 20;

void tune_heap();

}  // namespace base
