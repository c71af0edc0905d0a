/*
 * Applies each limit through mallopt unless its environment variable exists; even an empty value
 * counts as set and wins.
 */
#include "base/heap.h"

#include <malloc.h>

#include <cstdlib>

namespace base {

void tune_heap() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kHeapArenas);
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) ::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) ::mallopt(M_TRIM_THRESHOLD, kHeapTrimBytes);
}

}  // namespace base
