// A per-key rate limit for tracker reports: at most `limit` reports per key
// in each 60-second window, the window of a key restarting on its first
// report after 60 seconds. The table is bounded: at 1024 keys it is emptied
// before a new key is added. Safe from any thread (one mutex, held for one
// lookup and update).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace tracker {

class SiteThrottle {
 public:
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr size_t kMaxKeys = 1024;
  // The limits of the two tracker filters: one event per (logger, message),
  // twenty log records per source line.
  static constexpr uint32_t kEventLimit = 1;
  static constexpr uint32_t kLogRecordLimit = 20;

  explicit SiteThrottle(uint32_t limit) : limit_(limit) {}

  // Whether one more report for `key` is allowed at `now`; counts it if so.
  bool allow(std::string_view key, base::SteadyTime now);

  size_t key_count() const;

 private:
  struct Window {
    base::SteadyTime start;
    uint32_t count = 0;
  };

  const uint32_t limit_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
};

// The key of a tracker event: the logger name, a NUL and the message.
std::string event_site_key(std::string_view logger, std::string_view message);
// The key of a tracker log record: its code file path, ':' and code line.
std::string log_record_site_key(std::string_view file_path, std::string_view line_number);

}  // namespace tracker
