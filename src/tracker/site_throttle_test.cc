/*
 * Checks the throttle's window edges, its limits, its table bound and the form of its keys. Each
 * throttle test takes one base instant and passes offsets from it to allow(), so no test waits for
 * real time to pass.
 */
#include "tracker/site_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace tracker {
namespace {

using namespace std::chrono_literals;

TEST(SiteThrottleTest, OneEventPerKeyAndWindow) {
  base::ManualClock clock;
  const base::SteadyTime t0 = clock.now();
  SiteThrottle throttle(SiteThrottle::kEventLimit);
  const std::string key = event_site_key("agent::runner", "run failed");
  struct Step {
    std::chrono::seconds at;
    bool allowed;
  };
  // Refused tries at 1 s and 59 s leave the window start alone, so 60 s is exactly one window
  // after 0 s and opens the next, which ends at 120 s.
  const Step steps[] = {{0s, true}, {1s, false}, {59s, false}, {60s, true}, {61s, false}, {119s, false}, {120s, true}};
  for (const auto& s : steps) EXPECT_EQ(throttle.allow(key, t0 + s.at), s.allowed) << s.at.count();
  EXPECT_TRUE(throttle.allow(event_site_key("agent::runner", "other"), t0 + 121s));
}

TEST(SiteThrottleTest, TwentyLogRecordsPerSourceLine) {
  base::ManualClock clock;
  const base::SteadyTime t0 = clock.now();
  SiteThrottle throttle(SiteThrottle::kLogRecordLimit);
  const std::string key = log_record_site_key("src/x.cc", "12");
  EXPECT_EQ(key, "src/x.cc:12");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(throttle.allow(key, t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(throttle.allow(key, t0 + 30s));
  // The window runs from the first report at 0 s, not from the twentieth at 19 s, so it has ended
  // here.
  EXPECT_TRUE(throttle.allow(key, t0 + 60s));
}

TEST(SiteThrottleTest, AnInstantBeforeTheWindowStartIsInsideIt) {
  base::ManualClock clock;
  const base::SteadyTime t0 = clock.now() + 100s;
  SiteThrottle throttle(1);
  EXPECT_TRUE(throttle.allow("k", t0));
  EXPECT_FALSE(throttle.allow("k", t0 - 90s));
}

TEST(SiteThrottleTest, TheTableIsEmptiedAtItsBound) {
  base::ManualClock clock;
  const base::SteadyTime t0 = clock.now();
  SiteThrottle throttle(1);
  for (size_t i = 0; i < SiteThrottle::kMaxKeys; ++i) EXPECT_TRUE(throttle.allow(std::to_string(i), t0));
  EXPECT_EQ(throttle.key_count(), SiteThrottle::kMaxKeys);
  EXPECT_FALSE(throttle.allow("0", t0));  // known keys do not grow the table
  EXPECT_TRUE(throttle.allow("new", t0));
  EXPECT_EQ(throttle.key_count(), 1u);
  EXPECT_TRUE(throttle.allow("0", t0));  // forgotten with the rest
}

TEST(SiteThrottleTest, EventKeySeparatesLoggerAndMessageWithNul) {
  // The explicit length 3 is needed because a plain C string would end at the NUL and give just
  // "a".
  EXPECT_EQ(event_site_key("a", "b"), std::string("a\0b", 3));
  EXPECT_NE(event_site_key("ab", ""), event_site_key("a", "b"));
}

}  // namespace
}  // namespace tracker
