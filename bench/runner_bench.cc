// A synthetic run of 100 model turns and 300 tool calls drained against the
// in-process test manager: what the run's persistence costs. Reported per
// run: RPCs and request bytes of the snapshots (CreateAgentRun) and of the
// tool exchanges (CreateAssistantMessage), the drain's wall time (there is
// no model: every event is already scripted, so this is the run minus the
// model's time), and how the snapshot grows: the bytes of the last snapshot
// against the first, beside the step counts they carry.
//
// The events arrive one by one (each tool call and each result alone), the
// worst case for the quiet-queue rule; BM_DrainBursts lets each turn's
// events arrive as one burst, the best case, side by side.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/config.h"
#include "runner/agent_runner.h"
#include "runner/scripted_run_events.h"
#include "runtime/testing.h"
#include "tests/support/fake_workspace_manager.h"

namespace {

using runner::RunEvent;
namespace ev = runner::run_event;

constexpr int kTurns = 100;
constexpr int kCallsPerTurn = 3;

runtime::Task<void> no_wait(base::Nanos) { co_return; }

std::vector<std::vector<RunEvent>> script(bool bursts) {
  std::vector<std::vector<RunEvent>> out;
  std::vector<RunEvent> burst;
  auto emit = [&](RunEvent e) {
    burst.push_back(std::move(e));
    if (!bursts) out.push_back(std::exchange(burst, {}));
  };
  const std::string output(400, 'x');  // a typical small tool result
  for (int t = 0; t < kTurns; ++t) {
    emit(ev::Text{"Turn " + std::to_string(t) + ": looking at the files next."});
    for (int c = 0; c < kCallsPerTurn; ++c) {
      const std::string id = "call_" + std::to_string(t) + "_" + std::to_string(c);
      base::Json args = {{"path", "src/file_" + std::to_string(t * kCallsPerTurn + c) + ".cc"}};
      emit(ev::ToolCall{id, "read", llm::SharedText(base::to_compact(args))});
      emit(ev::ToolResult{id, output});
    }
    if (bursts) out.push_back(std::exchange(burst, {}));
  }
  ev::Done done;
  done.final_text = "All files read.";
  done.usage.input_tokens = 100000;
  done.usage.output_tokens = 5000;
  out.push_back({std::move(done)});
  return out;
}

void drain(benchmark::State& state, bool bursts) {
  test_support::FakeWorkspaceManager fake;
  ::setenv("SECURE", "0", 1);
  manager::client::ClientOptions options;
  options.retry_sleep = no_wait;
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(fake.address(), "tok", options);
  auto runner = runner::AgentRunner::create(std::move(*client), config::Config{});

  double seconds = 0;
  size_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    runner::testing::ScriptedRunEvents events(script(bursts));
    runner::SessionTurn turn;
    turn.session_id = "bench-session";
    turn.assistant_id = "0a1b-2c3d";
    turn.message_id = "m1";
    runner::RunSkills skills;
    const runner::Resume resume;
    const config::ModelCompaction compaction;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    runner::RunDrain d =
        runtime::testing::run([&]() { return runner->drain_run_events(events, turn, resume, compaction, skills); });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(d);
    ++runs;
  }

  size_t snapshot_rpcs = 0, snapshot_bytes = 0, exchange_rpcs = 0, exchange_bytes = 0;
  size_t first_bytes = 0, last_bytes = 0, first_steps = 0, last_steps = 0;
  for (const auto& r : fake.requests()) {
    if (r.method == "CreateAgentRun") {
      ++snapshot_rpcs;
      snapshot_bytes += r.body.size();
      const auto req = r.as<proto::CreateAgentRunRequest>();
      if (first_bytes == 0) {
        first_bytes = r.body.size();
        first_steps = req.steps_size();
      }
      last_bytes = r.body.size();
      last_steps = req.steps_size();
    } else if (r.method == "CreateAssistantMessage") {
      ++exchange_rpcs;
      exchange_bytes += r.body.size();
    }
  }
  const double n = static_cast<double>(runs);
  state.counters["snapshot_rpcs"] = snapshot_rpcs / n;
  state.counters["snapshot_bytes"] = snapshot_bytes / n;
  state.counters["exchange_rpcs"] = exchange_rpcs / n;
  state.counters["exchange_bytes"] = exchange_bytes / n;
  state.counters["snapshot_to_exchange_bytes"] = exchange_bytes ? double(snapshot_bytes) / exchange_bytes : 0;
  state.counters["first_snapshot_bytes"] = first_bytes;
  state.counters["first_snapshot_steps"] = first_steps;
  state.counters["last_snapshot_bytes"] = last_bytes;
  state.counters["last_snapshot_steps"] = last_steps;
  state.counters["ms_per_run"] = seconds * 1000 / n;
}

void BM_DrainOneByOne(benchmark::State& state) { drain(state, false); }
void BM_DrainBursts(benchmark::State& state) { drain(state, true); }

BENCHMARK(BM_DrainOneByOne)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DrainBursts)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
