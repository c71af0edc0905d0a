// Time sources that code which waits or stamps takes as a parameter, so tests
// can hand in a manual clock instead of sleeping.
//
// SystemClock is stateless and safe from any thread; ManualClock is safe from
// any thread too (its instants are atomics).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
  virtual WallTime wall_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  // The process-wide instance.
  static const SystemClock& get();
};

class ManualClock final : public Clock {
 public:
  SteadyTime now() const override { return SteadyTime(std::chrono::nanoseconds(steady_.load())); }
  WallTime wall_now() const override {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(wall_.load())));
  }
  void advance(std::chrono::nanoseconds d) {
    steady_ += d.count();
    wall_ += d.count();
  }
  void set_wall(WallTime t) {
    wall_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

 private:
  std::atomic<int64_t> steady_{1'000'000'000};
  std::atomic<int64_t> wall_{1'700'000'000'000'000'000};
};

// RFC 3339 in UTC with microseconds: "2026-01-02T03:04:05.123456Z".
std::string format_rfc3339_micros(WallTime t);
// RFC 3339 in UTC with milliseconds: "2026-01-02T03:04:05.123Z".
std::string format_rfc3339_millis(WallTime t);

}  // namespace base
