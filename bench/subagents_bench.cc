// The cost of a sub-agent child run beside a plain run of the same scripted
// conversation (one model answer, no tools), against the in-process test
// manager and the scripted model server, which answers at once. Reported:
// wall time and bytes allocated per child and per plain run, and their
// ratios, and the manager calls each makes; then batches of 1, 2, 5 and 20
// children against the slowest of as many children run alone, on one loop
// that lives as long as the benchmark (as the process's does), alone runs and
// batches interleaved: min and median of both and their ratio, the loop
// thread's CPU time per batched child, and the model connections the server
// saw opened. A batch of 20 is also run against a model that thinks 100 ms
// before it answers, as a model does, and the goal is that row's: the batch
// within 2x of its slowest child alone. Against the instant model the loop's
// CPU is the bound, and those rows show what it costs.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "agent/build/agent_build.h"
#include "agent/stream/run_task.h"
#include "agent/tools/frame/gate.h"
#include "agent/tools/subagents/dispatch_subagents.h"
#include "config/test_env.h"
#include "llm/chat_model.h"
#include "llm/litellm.h"
#include "runner/subagent_runs.h"
#include "runtime/testing.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_dir.h"

namespace {
std::atomic<uint64_t> g_allocated{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
using test_support::ModelReply;
namespace chunks = test_support::model_chunks;
namespace subagents = agent::tools::subagents;

struct Fixture {
  Fixture() {
    env.set("SECURE", "0");
    client.emplace(test_support::fake_manager_client(fake));
    fake.set_default("CreateSubagentSession",
                     test_support::Reply::handler<proto::CreateSubagentSessionRequest>(
                         [n = std::make_shared<std::atomic<int>>(0)](const auto&, const auto&) {
                           proto::CreateSubagentSessionResponse out;
                           const int i = (*n)++;
                           out.set_session_id("s-" + std::to_string(i));
                           out.set_assistant_message_id("am-" + std::to_string(i));
                           return test_support::Reply::message(out);
                         }));
    fake.set_default("CreateAgentRun", test_support::Reply::message(proto::AgentRunCreated()));
    fake.set_default("FinalizeMessage", test_support::Reply::message(proto::FinalizeMessageResponse()));
    fake.set_default("PublishAgentEvent", test_support::Reply::message(proto::PublishAgentEventResponse()));
    aborts->register_run("parent", runtime::AbortHandle());
    auto http = llm::litellm_http_client("agent", model.base_url());
    chat = llm::chat_model(llm::OpenAiClient{"sk-bench", model.base_url(), *http}, "gpt-bench");
  }
  void answers(int n, std::chrono::milliseconds thinking = std::chrono::milliseconds(0)) {
    for (int i = 0; i < n; ++i) {
      ModelReply reply = ModelReply::stream();
      if (thinking.count() > 0) reply.pause(thinking);
      model.push(std::move(reply.event(chunks::text("Found it in src/a.cc:12.")).event(chunks::finish("stop")).done()));
    }
  }
  agent::vision::VisionExpandingModel vision_model() const {
    return agent::vision::VisionExpandingModel::with_vision_support(chat, false);
  }
  std::shared_ptr<runner::SubagentRuns> runs() {
    return std::make_shared<runner::SubagentRuns>(
        runner::ParentRunContext{.client = *client,
                                 .parent_session_id = "parent",
                                 .parent_message_id = "pam",
                                 .user_id = "u",
                                 .model_name = "gpt-bench",
                                 .model = vision_model(),
                                 .vision = false,
                                 .sandbox = sandbox::Sandbox(true, std::nullopt),
                                 .root = dir.path(),
                                 .project_id = std::nullopt,
                                 .skills = nullptr,
                                 .skill_dirs = std::nullopt,
                                 .catalog_versions = {},
                                 .file_access = std::nullopt,
                                 .config = {},
                                 .aborts = aborts,
                                 .now = {}});
  }

  config::test::ScopedEnv env;
  test_support::FakeWorkspaceManager fake;
  test_support::ScriptedModelServer model;
  std::optional<manager::WorkspaceManagerClient> client;
  test_support::TempDir dir;
  std::shared_ptr<manager::ActiveRunAborts> aborts = manager::ActiveRunAborts::create();
  std::shared_ptr<llm::CompletionModel> chat;
};

// The plain run: the same build, run task and drain to its end, without the
// child's session, registration and storing.
runtime::Task<void> plain_run(Fixture& f) {
  agent::build::AgentBuild build = agent::build::AgentBuild::defaults();
  build.root = f.dir.path();
  build.browser_surface = false;
  agent::build::BuiltAgent built = co_await agent::build::build_agent(
      std::move(build), sandbox::Sandbox(true, std::nullopt), f.vision_model(), config::Config{}, "");
  const runtime::Executor ex = co_await asio::this_coro::executor;
  agent::stream::AgentStream stream = agent::stream::spawn_stream(ex, std::move(built.spec), llm::user_text("find it"),
                                                                  {}, "plain", "plain-am", "", std::nullopt, *f.client);
  while (co_await stream.events.recv()) {
  }
}

subagents::ChildRun child_run() {
  subagents::ChildRun child;
  child.spec = subagents::find_spec("explore");
  child.prompt = "find it";
  child.max_turns = 30;
  child.wall_clock_secs = 600;
  child.stop = std::make_shared<subagents::BatchStop>();
  return child;
}

// CPU time of the calling thread, which runs the loop in these runs.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

template <class F>
std::pair<double, uint64_t> measure(F&& body) {
  const uint64_t bytes_before = g_allocated.load();
  const auto start = Clock::now();
  body();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return {ms, g_allocated.load() - bytes_before};
}

void BM_ChildBesidePlainRun(benchmark::State& state) {
  Fixture f;
  auto runs = f.runs();
  double plain_ms = 0, child_ms = 0;
  uint64_t plain_bytes = 0, child_bytes = 0, plain_rpcs = 0, child_rpcs = 0;
  for (auto _ : state) {
    f.answers(2);
    const size_t before = f.fake.requests().size();
    auto [pm, pb] = measure([&] { runtime::testing::run([&]() { return plain_run(f); }); });
    const size_t between = f.fake.requests().size();
    auto [cm, cb] = measure([&] { runtime::testing::run([&]() { return runs->run(child_run()); }); });
    plain_rpcs += between - before;
    child_rpcs += f.fake.requests().size() - between;
    plain_ms += pm;
    child_ms += cm;
    plain_bytes += pb;
    child_bytes += cb;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plain_ms / n;
  state.counters["child_ms"] = child_ms / n;
  state.counters["time_ratio"] = child_ms / plain_ms;
  state.counters["plain_alloc_kb"] = plain_bytes / n / 1024;
  state.counters["child_alloc_kb"] = child_bytes / n / 1024;
  // Manager calls per run: in a batch they all queue on the test manager's
  // one serving thread.
  state.counters["plain_rpcs"] = plain_rpcs / n;
  state.counters["child_rpcs"] = child_rpcs / n;
  state.counters["alloc_ratio"] = static_cast<double>(child_bytes) / static_cast<double>(plain_bytes);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Runs one task on `ctx` until it ends and returns its value; what the task
// left behind (kept connections, finishing transfers) stays on the loop for
// the next call, as it would in the process.
template <class F>
auto on_loop(asio::io_context& ctx, F factory) {
  using R = typename std::invoke_result_t<F&>::value_type;
  std::optional<R> out;
  ctx.restart();
  auto task = runtime::spawn(ctx.get_executor(), [](F f, std::optional<R>* into) -> runtime::Task<void> {
    into->emplace(co_await f());
  }(std::move(factory), &out));
  while (!out && ctx.run_one() != 0) {
  }
  if (!out) std::abort();  // the loop ran out of work before the task ended
  return std::move(*out);
}

// What the batch benchmark of one size measured, iteration by iteration.
struct BatchFigures {
  std::vector<double> slowest_alone_ms;
  std::vector<double> batch_ms;
  std::vector<double> loop_cpu_per_child_ms;
  size_t alone_children = 0;
  size_t batched_children = 0;
  size_t alone_connections = 0;
  size_t batch_connections = 0;
};
// By batch size and the model's thinking time in milliseconds.
std::map<std::pair<int, int>, BatchFigures> g_batches;

void BM_BatchAgainstSlowestChild(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const std::chrono::milliseconds thinking(state.range(1));
  Fixture f;
  auto runs = f.runs();
  asio::io_context loop(1);
  BatchFigures& figures = g_batches[{size, static_cast<int>(thinking.count())}];
  figures = {};
  std::string agents = R"({"agents":[)";
  for (int i = 0; i < size; ++i) agents += std::string(i ? "," : "") + R"({"name":"explore","prompt":"find it"})";
  agents += "]}";
  for (auto _ : state) {
    f.answers(size, thinking);
    double slowest = 0;
    size_t connections = f.model.connections_opened();
    for (int i = 0; i < size; ++i) {
      auto [ms, bytes] = measure([&] { on_loop(loop, [&]() { return runs->run(child_run()); }); });
      (void)bytes;
      slowest = std::max(slowest, ms);
    }
    figures.alone_connections += f.model.connections_opened() - connections;
    figures.alone_children += static_cast<size_t>(size);

    f.answers(size, thinking);
    auto tool = std::make_shared<subagents::DispatchSubagentsTool>(
        runs, "parent", "pam", subagents::SubagentLimits{static_cast<uint64_t>(size), {}, {}});
    agent::tools::Gated gated(tool, agent::tools::ToolGate());
    connections = f.model.connections_opened();
    const double loop_before = thread_cpu_ms();
    auto [ms, bytes] = measure([&] { on_loop(loop, [&]() { return gated.call(agents, {"c"}); }); });
    (void)bytes;
    figures.loop_cpu_per_child_ms.push_back((thread_cpu_ms() - loop_before) / size);
    figures.batch_connections += f.model.connections_opened() - connections;
    figures.batched_children += static_cast<size_t>(size);
    figures.slowest_alone_ms.push_back(slowest);
    figures.batch_ms.push_back(ms);
  }
  state.counters["slowest_child_ms"] = median(figures.slowest_alone_ms);
  state.counters["batch_ms"] = median(figures.batch_ms);
  state.counters["batch_over_slowest"] = median(figures.batch_ms) / median(figures.slowest_alone_ms);
  // The loop's own share of the batch's time; the rest is waiting on the
  // test manager and the model server.
  state.counters["loop_cpu_ms_per_child"] = median(figures.loop_cpu_per_child_ms);
}

BENCHMARK(BM_ChildBesidePlainRun)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_BatchAgainstSlowestChild)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({5, 0})
    ->Args({20, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);
BENCHMARK(BM_BatchAgainstSlowestChild)->Args({20, 100})->Unit(benchmark::kMillisecond)->Iterations(5);

// The goal: a batch of 20 within 2x of its slowest child alone, against a
// model that takes time.
constexpr int kGoalBatch = 20;
constexpr int kGoalThinkingMs = 100;
constexpr double kGoalRatio = 2;

void print_batches() {
  double load[3] = {0, 0, 0};
  const int got = ::getloadavg(load, 3);
  std::printf(
      "\nbatches against the slowest child alone (one loop; alone runs and batches interleaved; %zu cores, "
      "load average %.2f %.2f %.2f):\n",
      static_cast<size_t>(std::thread::hardware_concurrency()), got > 0 ? load[0] : 0.0, got > 1 ? load[1] : 0.0,
      got > 2 ? load[2] : 0.0);
  for (const auto& [key, f] : g_batches) {
    const auto [size, thinking_ms] = key;
    const double alone_median = median(f.slowest_alone_ms);
    const double alone_min = minimum(f.slowest_alone_ms);
    const double batch_median = median(f.batch_ms);
    const double batch_min = minimum(f.batch_ms);
    if (alone_median <= 0 || alone_min <= 0) continue;
    const std::string model =
        thinking_ms == 0 ? std::string() : " (model thinks " + std::to_string(thinking_ms) + " ms)";
    const double ratio = batch_median / alone_median;
    char goal[48] = "";
    if (size == kGoalBatch && thinking_ms == kGoalThinkingMs) {
      std::snprintf(goal, sizeof goal, "  goal <= %.0fx: %s", kGoalRatio, ratio <= kGoalRatio ? "met" : "NOT met");
    }
    std::printf("  batch of %2d%s / slowest child alone: median %.2fx (%.2f / %.2f ms)  min %.2fx (%.2f / %.2f ms)%s\n",
                size, model.c_str(), ratio, batch_median, alone_median, batch_min / alone_min, batch_min, alone_min,
                goal);
    std::printf(
        "    loop CPU per batched child: median %.3f ms; model connections opened (server side): %zu for %zu "
        "alone children, %zu for %zu batched children\n",
        median(f.loop_cpu_per_child_ms), f.alone_connections, f.alone_children, f.batch_connections,
        f.batched_children);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_batches();
  return 0;
}
