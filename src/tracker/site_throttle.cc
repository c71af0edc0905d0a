/*
 * Counts reports per key in a mutex-guarded map of windows, and builds the two kinds of key that
 * the report filters count by.
 */
#include "tracker/site_throttle.h"

namespace tracker {

bool SiteThrottle::allow(std::string_view key, base::SteadyTime now) {
  std::lock_guard lock(mu_);
  if (const auto it = windows_.find(std::string(key)); it != windows_.end()) {
    Window& w = it->second;
    // An instant before the window start (a clock hiccup) counts as inside it.
    if (now >= w.start && now - w.start >= kWindow) {
      // The new window starts at this report, not on a fixed grid: after a start at 0 s, a report
      // at 75 s opens a window that lasts until 135 s.
      w.start = now;
      w.count = 0;
    }
    if (w.count < limit_) {
      ++w.count;
      return true;
    }
    return false;
  }
  // A known key has returned above, so only a new one can empty the table; every used-up key then
  // starts afresh.
  if (windows_.size() >= kMaxKeys) windows_.clear();
  windows_.emplace(std::string(key), Window{now, 1});
  return true;
}

size_t SiteThrottle::key_count() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

std::string event_site_key(std::string_view logger, std::string_view message) {
  std::string key(logger);
  key += '\0';
  key += message;
  return key;
}

std::string log_record_site_key(std::string_view file_path, std::string_view line_number) {
  std::string key(file_path);
  key += ':';
  key += line_number;
  return key;
}

}  // namespace tracker
