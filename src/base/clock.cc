/*
 * Formats wall time as UTC text with a fixed number of fraction digits, and hands out one shared
 * system clock, created on first use.
 */
#include "base/clock.h"

#include <ctime>

namespace base {

const SystemClock& SystemClock::get() {
  static const SystemClock clock;
  return clock;
}

namespace {
std::string format_rfc3339(WallTime t, int digits) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto frac = duration_cast<microseconds>(since - secs).count();
  // The casts round toward zero, so times before 1970 need a borrow: -1.5 s gives -1 and -500000,
  // which becomes -2 and 500000, printed as 23:59:58.500000.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  char fbuf[32];
  if (digits == 6) {
    std::snprintf(fbuf, sizeof fbuf, ".%06lldZ", static_cast<long long>(frac));
  } else {
    // Cut, not rounded: 999999 microseconds print as .999, so no carry into the seconds arises.
    std::snprintf(fbuf, sizeof fbuf, ".%03lldZ", static_cast<long long>(frac / 1000));
  }
  return out + fbuf;
}
}  // namespace

std::string format_rfc3339_micros(WallTime t) { return format_rfc3339(t, 6); }
std::string format_rfc3339_millis(WallTime t) { return format_rfc3339(t, 3); }

}  // namespace base
