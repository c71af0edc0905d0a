#include "base/duration.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace base {
namespace {
using namespace std::chrono;

TEST(Duration, SaturatesInsteadOfOverflowing) {
  EXPECT_EQ(saturating_seconds(45), seconds(45));
  EXPECT_EQ(saturating_seconds(UINT64_MAX), kForever);
  EXPECT_EQ(saturating_add(kForever, seconds(1)), kForever);
  EXPECT_EQ(to_nanos_saturating(hours(24 * 365 * 1000)), kForever);
  const auto now = steady_clock::now();
  EXPECT_EQ(saturating_deadline(now, Nanos::max()), steady_clock::time_point::max());
  EXPECT_EQ(saturating_deadline(now, seconds(1)), now + seconds(1));
}

TEST(Clock, Rfc3339Formats) {
  const WallTime t = WallTime(seconds(1700000000) + microseconds(123456));
  EXPECT_EQ(format_rfc3339_micros(t), "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(format_rfc3339_millis(t), "2023-11-14T22:13:20.123Z");
}

}  // namespace
}  // namespace base
