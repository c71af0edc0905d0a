// Saturating duration arithmetic: settings and deadlines never overflow
// std::chrono, they clamp at the largest representable value.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace base {

using Nanos = std::chrono::nanoseconds;

// The largest duration we use: far beyond any real wait, and still safe to add
// to a steady_clock instant.
inline constexpr Nanos kForever = Nanos(std::numeric_limits<int64_t>::max() / 4);

// Whole seconds as a duration, clamped to kForever.
constexpr Nanos saturating_seconds(uint64_t secs) {
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(kForever.count()) / 1'000'000'000ULL;
  return secs >= kMaxSecs ? kForever : Nanos(static_cast<int64_t>(secs) * 1'000'000'000LL);
}

constexpr Nanos saturating_add(Nanos a, Nanos b) {
  if (b > Nanos::zero() && a > kForever - b) return kForever;
  if (b < Nanos::zero() && a < -kForever - b) return -kForever;
  const Nanos sum = a + b;
  return sum > kForever ? kForever : sum;
}

template <class Rep, class Period>
constexpr Nanos to_nanos_saturating(std::chrono::duration<Rep, Period> d) {
  using Limit = std::chrono::duration<long double, std::nano>;
  const Limit l = std::chrono::duration_cast<Limit>(d);
  if (l >= Limit(static_cast<long double>(kForever.count()))) return kForever;
  if (l <= Limit(static_cast<long double>(-kForever.count()))) return -kForever;
  return std::chrono::duration_cast<Nanos>(d);
}

// A deadline `d` after `now`, clamped so the addition cannot overflow.
template <class TimePoint>
TimePoint saturating_deadline(TimePoint now, Nanos d) {
  const auto max = TimePoint::max();
  const auto room = std::chrono::duration_cast<Nanos>(max - now);
  if (d >= room) return max;
  return now + std::chrono::duration_cast<typename TimePoint::duration>(d);
}

}  // namespace base
