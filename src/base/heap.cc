#include "base/heap.h"

#include <malloc.h>

namespace base {

void map_large_blocks() { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes)); }

}  // namespace base
