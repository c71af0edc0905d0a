// Resident memory after a burst of warm sessions expires. 5,000 sessions'
// worth of history (about 10 KiB each, in message-sized strings, with a few
// long-lived allocations in between as the loop makes them) are built and
// dropped; RSS is read before, at the peak, after the drop, and after the
// malloc_trim that the warm registry runs when it empties. The reference is
// the same drop without the trim, measured in the same run.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kSessions = 5000;

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct FakeSession {
  std::vector<std::string> messages;
};

void burst(benchmark::State& state, bool trim) {
  for (auto _ : state) {
    const double before = rss_mib();
    std::vector<std::unique_ptr<FakeSession>> sessions;
    std::vector<std::unique_ptr<std::string>> long_lived;
    for (int i = 0; i < kSessions; ++i) {
      auto s = std::make_unique<FakeSession>();
      for (int m = 0; m < 20; ++m) s->messages.emplace_back(200 + (i * 37 + m * 101) % 800, 'x');
      sessions.push_back(std::move(s));
      if (i % 50 == 0) long_lived.push_back(std::make_unique<std::string>(64, 'y'));
    }
    const double peak = rss_mib();
    sessions.clear();
    sessions.shrink_to_fit();
    const double after = rss_mib();
    if (trim) ::malloc_trim(0);
    const double trimmed = rss_mib();
    state.counters["rss_before_mib"] = before;
    state.counters["rss_peak_mib"] = peak;
    state.counters["rss_after_expiry_mib"] = trim ? trimmed : after;
  }
}

void BM_SessionBurst_WithTrim(benchmark::State& state) { burst(state, true); }
void BM_SessionBurst_NoTrimReference(benchmark::State& state) { burst(state, false); }

}  // namespace

// The reference first: the trimmed run must not inherit a trimmed heap.
BENCHMARK(BM_SessionBurst_NoTrimReference)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionBurst_WithTrim)->Iterations(1)->Unit(benchmark::kMillisecond);
