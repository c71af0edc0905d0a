// Saturating counter arithmetic: token and byte totals clamp at the largest
// 64-bit value instead of wrapping. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace base {

constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace base
