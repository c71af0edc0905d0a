// This process's resident memory as /proc/self/status reports it, for the
// benchmarks that measure memory: the peak (VmHWM, since the last reset) and
// the current size (VmRSS).
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace bench {

// A field of /proc/self/status ("VmHWM", "VmRSS") in bytes; 0 when absent.
inline uint64_t status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

inline double status_mib(std::string_view field) {
  return static_cast<double>(status_bytes(field)) / (1024.0 * 1024.0);
}

// Sets the peak (VmHWM) back to the current resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench
