// How long the loop is held by child starts: a burst of 300 starts (what 300
// git_status lines ask for), then a "ping" posted behind them; the figure is
// the time until the ping runs on the loop. Our start as the git runner uses
// it (start_child: posix_spawn on the blocking pool) and posix_spawn on the
// loop itself are measured side by side with the reference, a plain
// fork + exec of the same program on the loop, from the same process. The process holds a working set of
// kWorkingSetBytes, as a busy agent does, because fork copies page tables in
// proportion to it. The same form measures a burst of jailed `bash` tool
// calls against the same jailed commands spawned on the loop.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/tools/shell/bash.h"
#include "runtime/child_process.h"
#include "runtime/task.h"
#include "sandbox/os.h"
#include "sandbox/sandbox.h"

namespace {

constexpr int kBurst = 300;
constexpr std::size_t kWorkingSetBytes = 256u << 20;

std::vector<char>& working_set() {
  static std::vector<char> bytes = [] {
    std::vector<char> b(kWorkingSetBytes);
    std::memset(b.data(), 1, b.size());
    return b;
  }();
  return bytes;
}

// Starts kBurst children the given way from handlers queued on one loop,
// posts the ping after them and reports the ping's delay; the children are
// reaped afterwards, outside the timing.
template <class Start>
void burst_then_ping(benchmark::State& state, Start start) {
  working_set();
  for (auto _ : state) {
    asio::io_context loop;
    std::vector<pid_t> pids;
    std::vector<runtime::Child> children;
    for (int i = 0; i < kBurst; ++i) asio::post(loop, [&] { start(loop, pids, children); });
    const auto written = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point answered;
    asio::post(loop, [&] { answered = std::chrono::steady_clock::now(); });
    loop.run();
    state.SetIterationTime(std::chrono::duration<double>(answered - written).count());
    for (pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    children.clear();  // kills nothing that is still running, reaps the rest
  }
}

runtime::Task<void> start_one(runtime::Executor ex, std::vector<runtime::Child>* children) {
  runtime::ChildSpec spec;
  spec.argv = {"true"};
  auto child = co_await runtime::start_child(ex, std::move(spec));
  if (child) children->push_back(std::move(*child));
}

void BM_PingAfterBurst_StartChildOffTheLoop(benchmark::State& state) {
  burst_then_ping(state, [](asio::io_context& loop, std::vector<pid_t>&, std::vector<runtime::Child>& children) {
    runtime::spawn(loop.get_executor(), start_one(loop.get_executor(), &children));
  });
}

void BM_PingAfterBurst_SpawnChildOnTheLoop(benchmark::State& state) {
  burst_then_ping(state, [](asio::io_context& loop, std::vector<pid_t>&, std::vector<runtime::Child>& children) {
    runtime::ChildSpec spec{.argv = {"true"}};
    auto child = runtime::spawn_child(loop.get_executor(), spec);
    if (child) children.push_back(std::move(*child));
  });
}

void BM_PingAfterBurst_ForkReference(benchmark::State& state) {
  burst_then_ping(state, [](asio::io_context&, std::vector<pid_t>& pids, std::vector<runtime::Child>&) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      char* argv[] = {const_cast<char*>("true"), nullptr};
      ::execvp("true", argv);
      ::_exit(127);
    }
    if (pid > 0) pids.push_back(pid);
  });
}

// A run's commands: kBashBurst jailed `bash` tool calls queued on the loop at
// once (as several sessions' runs would), then the ping. Beside it the same
// jailed commands spawned on the loop itself, as the tool used to.
constexpr int kBashBurst = 30;

struct JailedWorkspace {
  JailedWorkspace() : sandbox(true, std::nullopt) {
    char pattern[] = "/var/tmp/child-start-bench-XXXXXX";
    path = ::mkdtemp(pattern);
    std::filesystem::create_directories(path / "proj");
    sandbox.workspace_root = path;
    sandbox.root = path / "proj";
    sandbox.os_jail_required = true;
  }
  ~JailedWorkspace() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
  sandbox::Sandbox sandbox;
};

// One tool per call, as each run has its own.
runtime::Task<void> bash_true(sandbox::Sandbox sb) {
  agent::tools::shell::BashTool tool(sb, *sb.root);
  agent::tools::shell::BashArgs args{"true", {}, false};
  llm::ToolCallContext context{"bench"};
  co_await tool.call(std::move(args), std::move(context));
}

template <class Start>
void bash_burst_then_ping(benchmark::State& state, Start start) {
  if (!sandbox::os::bwrap_probe().works) {
    state.SkipWithError("bwrap cannot run here");
    return;
  }
  working_set();
  JailedWorkspace ws;
  for (auto _ : state) {
    asio::io_context loop;
    std::vector<runtime::Child> children;
    for (int i = 0; i < kBashBurst; ++i) asio::post(loop, [&] { start(loop, ws.sandbox, children); });
    const auto written = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point answered;
    asio::post(loop, [&] { answered = std::chrono::steady_clock::now(); });
    loop.run();
    state.SetIterationTime(std::chrono::duration<double>(answered - written).count());
    for (auto& child : children) {
      runtime::spawn(loop.get_executor(), [](runtime::Child* c) -> runtime::Task<void> { co_await c->wait(); }(&child));
    }
    loop.restart();
    loop.run();
  }
}

void BM_PingAfterBashBurst_ToolCalls(benchmark::State& state) {
  bash_burst_then_ping(state, [](asio::io_context& loop, sandbox::Sandbox& sb, std::vector<runtime::Child>&) {
    runtime::spawn(loop.get_executor(), bash_true(sb));
  });
}

void BM_PingAfterBashBurst_JailedSpawnOnTheLoop(benchmark::State& state) {
  bash_burst_then_ping(state, [](asio::io_context& loop, sandbox::Sandbox& sb, std::vector<runtime::Child>& children) {
    runtime::ChildSpec spec;
    spec.argv = {sb.shell, "-c", "true"};
    sb.apply(spec, {});
    spec.cwd = sb.root->string();
    auto child = runtime::spawn_child(loop.get_executor(), spec);
    if (child) children.push_back(std::move(*child));
  });
}

}  // namespace

BENCHMARK(BM_PingAfterBashBurst_ToolCalls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PingAfterBashBurst_JailedSpawnOnTheLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PingAfterBurst_StartChildOffTheLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PingAfterBurst_SpawnChildOnTheLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PingAfterBurst_ForkReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
