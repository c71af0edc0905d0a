// The run snapshots of 1001 tool steps that arrive in bursts, drained
// against the in-process test manager: every snapshot is the whole run so
// far, so what they cost is their bytes. Reported per burst size, one step
// per model turn (the usual shape) included: the bytes of every
// CreateAgentRun of the run (the snapshots and the final one) beside the
// final one's, measured in the same run, and the number of snapshots.
// Repetitions of the burst sizes interleave; at the end each size's minimum
// and median of both sides and their ratio. At one step per turn every
// snapshot goes out, so there the ratio is the whole-snapshot cost itself,
// reported as it stands.
//
// A burst is what arrives while the run's events come faster than the
// manager answers: its events reach the drain one by one (none is waiting
// when the one before is handled), back to back; between two bursts the run
// pauses (a model turn), longer than a snapshot's round trip. The answer ends
// the run after a last pause.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "runner/agent_runner.h"
#include "runtime/testing.h"
#include "runtime/timer.h"
#include "tests/support/fake_workspace_manager.h"

namespace {

using runner::RunEvent;
namespace ev = runner::run_event;

constexpr int kSteps = 1001;
constexpr auto kPause = std::chrono::milliseconds(20);

runtime::Task<void> no_wait(base::Nanos) { co_return; }

// Bursts of events, each event alone; a pause before every burst but the first.
class TimedBursts final : public runner::RunEventSource {
 public:
  explicit TimedBursts(std::vector<std::vector<RunEvent>> bursts) {
    for (auto& b : bursts) bursts_.emplace_back(std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
  }

  runtime::Task<std::optional<RunEvent>> next() override {
    while (!bursts_.empty() && bursts_.front().empty()) {
      bursts_.pop_front();
      started_ = false;
    }
    if (aborted_ || bursts_.empty()) co_return std::nullopt;
    if (!started_ && !first_) co_await runtime::sleep_for(kPause);
    started_ = true;
    first_ = false;
    RunEvent e = std::move(bursts_.front().front());
    bursts_.front().pop_front();
    co_return e;
  }
  bool event_waiting() const override { return false; }
  void abort() override { aborted_ = true; }

 private:
  std::deque<std::deque<RunEvent>> bursts_;
  bool started_ = false;
  bool first_ = true;
  bool aborted_ = false;
};

std::vector<std::vector<RunEvent>> script(int burst_steps) {
  std::vector<std::vector<RunEvent>> out;
  const std::string output(300, 'x');  // a small tool result
  for (int s = 0; s < kSteps; ++s) {
    if (s % burst_steps == 0) out.emplace_back();
    const std::string id = "call_" + std::to_string(s);
    base::Json args = {{"path", "src/file_" + std::to_string(s) + ".cc"}};
    out.back().push_back(ev::ToolCall{id, "read", llm::SharedText(base::to_compact(args))});
    out.back().push_back(ev::ToolResult{id, output});
  }
  ev::Done done;
  done.final_text = "All files read.";
  done.usage.input_tokens = 100000;
  done.usage.output_tokens = 5000;
  out.push_back({std::move(done)});
  return out;
}

// Each run's bytes, by burst size: all its CreateAgentRun bodies, the final one's.
struct Bytes {
  std::vector<double> all, final_one, snapshots;
};
std::map<int, Bytes> g_bytes;

void BM_SnapshotBytes(benchmark::State& state) {
  const int burst_steps = static_cast<int>(state.range(0));
  test_support::FakeWorkspaceManager fake;
  ::setenv("SECURE", "0", 1);
  manager::client::ClientOptions options;
  options.retry_sleep = no_wait;
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(fake.address(), "tok", options);
  auto runner = runner::AgentRunner::create(std::move(*client), config::Config{});

  for (auto _ : state) {
    TimedBursts events(script(burst_steps));
    runner::SessionTurn turn;
    turn.session_id = "bench-session";
    turn.assistant_id = "0a1b-2c3d";
    turn.message_id = "m1";
    runner::RunSkills skills;
    const runner::Resume resume;
    const config::ModelCompaction compaction;
    runner::RunDrain d =
        runtime::testing::run([&]() { return runner->drain_run_events(events, turn, resume, compaction, skills); });
    benchmark::DoNotOptimize(d);
  }

  const auto runs = fake.requests("CreateAgentRun");
  double total = 0;
  for (const auto& r : runs) total += static_cast<double>(r.body.size());
  const double n = static_cast<double>(state.iterations());
  const double final_bytes = runs.empty() ? 0 : static_cast<double>(runs.back().body.size());
  state.counters["snapshots"] = runs.size() / n;
  state.counters["bytes"] = total / n;
  state.counters["final_bytes"] = final_bytes;
  state.counters["bytes_to_final"] = final_bytes > 0 ? total / n / final_bytes : 0;
  auto& seen = g_bytes[burst_steps];
  seen.all.push_back(total / n);
  seen.final_one.push_back(final_bytes);
  seen.snapshots.push_back(runs.size() / n);
}

BENCHMARK(BM_SnapshotBytes)
    ->Arg(kSteps)
    ->Arg(100)
    ->Arg(10)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double min_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the burst sizes alternate, so a busy spell hits them alike.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("load at start %s\n", load().c_str());
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nsnapshot bytes of a run of %d steps (all CreateAgentRun bodies / the final one), runs interleaved:\n",
              kSteps);
  for (const auto& [burst, b] : g_bytes) {
    const double all_median = median_of(b.all);
    const double final_median = median_of(b.final_one);
    const double all_min = min_of(b.all);
    const double final_min = min_of(b.final_one);
    std::printf(
        "  %4d steps per burst, %zu runs: all median %.0f min %.0f, final median %.0f min %.0f; ratio median %.2f "
        "min %.2f; snapshots median %.0f\n",
        burst, b.all.size(), all_median, all_min, final_median, final_min,
        final_median > 0 ? all_median / final_median : 0, final_min > 0 ? all_min / final_min : 0,
        median_of(b.snapshots));
  }
  std::printf("load at end %s\n", load().c_str());
  benchmark::Shutdown();
  return 0;
}
