// The heap policy of the process. glibc raises the size from which a block
// is mapped on its own to the largest block freed so far (up to 32 MiB), so
// after the first large input the next ones come from the arenas: their
// unused capacity is resident and, once freed, they stay resident. With the
// threshold fixed, every block from kMappedBlockBytes up is mapped and
// unmapped on its own.
//
// Call once at process start, before any thread exists.
#pragma once

#include <cstddef>

namespace base {

inline constexpr std::size_t kMappedBlockBytes = 1u << 20;

// Fixes the mapping threshold at kMappedBlockBytes. Only a saving: where the
// allocator ignores it (a sanitizer's), nothing else changes.
void map_large_blocks();

}  // namespace base
