// Start-up: from spawning the built `agent` (with a ping already written to
// its standard input) to the first RPC reaching the test manager. The
// reference, measured side by side in the same run, is the bare process
// round trip of the same spawn: `/bin/true` started the same way and reaped,
// in turns with the agent's starts. Each start is its own process, so the
// dynamic loader, static constructors and the first channel connection are
// all in the figure. The counters give the medians and their ratio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proto/workspace_manager.h"
#include "tests/support/fake_workspace_manager.h"

namespace {

constexpr double kGoalMs = 15;

using Clock = std::chrono::steady_clock;

// The benchmark library's "built as DEBUG" warning is about the library
// itself (Debian's libbenchmark is built without NDEBUG), not about this
// build: the context says so, and which build this is.
[[maybe_unused]] const bool context_noted = [] {
  benchmark::AddCustomContext("benchmark library",
                              "the system's (Debian's libbenchmark); its DEBUG warning is about that library, "
                              "not this build");
#ifdef NDEBUG
  benchmark::AddCustomContext("this build", "optimised (NDEBUG)");
#else
  benchmark::AddCustomContext("this build", "debug (no NDEBUG): timings are not the shipped build's");
#endif
  return true;
}();

// The first request's arrival, written on the fake's server thread.
struct FirstRpc {
  std::mutex mu;
  std::condition_variable seen;
  std::optional<Clock::time_point> at;

  void mark() {
    std::lock_guard lock(mu);
    if (!at) at = Clock::now();
    seen.notify_all();
  }
  bool wait(std::chrono::seconds bound) {
    std::unique_lock lock(mu);
    return seen.wait_for(lock, bound, [this] { return at.has_value(); });
  }
};

// Spawns `argv` with `env`, stdin from a pipe whose write end is returned,
// stdout and stderr to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* stdin_write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  *stdin_write = fds[1];
  return pid;
}

void reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// One start of an agent build: spawn, ping, wait for the first RPC. The
// time from the spawn to the RPC's arrival, none when no RPC came.
std::optional<double> time_to_first_rpc(test_support::FakeWorkspaceManager& manager, const std::string& executable,
                                        const std::vector<std::string>& env) {
  const std::string ping = "{\"type\":\"ping\",\"session_id\":\"s-bench\"}\n";
  auto first = std::make_shared<FirstRpc>();
  manager.push("GetPendingMessages",
               test_support::Reply::handler(test_support::Reply::Handler([first](const test_support::RecordedRequest&) {
                 first->mark();
                 return test_support::Reply::message(proto::SessionMessages());
               })));
  int in = -1;
  const Clock::time_point started = Clock::now();
  const pid_t pid = spawn({executable}, env, &in);
  if (pid < 0) return std::nullopt;
  bool seen = false;
  if (::write(in, ping.data(), ping.size()) == static_cast<ssize_t>(ping.size())) {
    seen = first->wait(std::chrono::seconds(20));
  }
  ::close(in);
  reap(pid);
  if (!seen) return std::nullopt;
  return std::chrono::duration<double, std::milli>(*first->at - started).count();
}

double time_of_true() {
  int in = -1;
  const Clock::time_point started = Clock::now();
  const pid_t pid = spawn({"/bin/true"}, {"PATH=/usr/bin:/bin"}, &in);
  reap(pid);
  ::close(in);
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The agent and the reference take turns, start by start, so that a change in
// the machine's load falls on both alike. STARTUP_BENCH_BEFORE names another
// build of the executable (an earlier one) to take its turn beside them, for a
// before and after in one sitting; STARTUP_BENCH_AGENT replaces the build
// measured. Each iteration's time is the agent's; the counters are medians.
void BM_SpawnToFirstRpcBesideTrue(benchmark::State& state) {
  test_support::FakeWorkspaceManager manager;
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("startup-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  const std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + root.string(),
      "WORKSPACE_TOKEN=wt-bench",
      "WORKSPACE_RPC_ADDR=" + manager.address(),
      "WORKSPACE_ROOT=" + root.string(),
      "SESSION_WARM_IDLE_TIMEOUT_SECS=1",
      "NO_COLOR=1",
  };
  const auto named = [](const char* variable) -> std::string {
    const char* value = std::getenv(variable);
    return value != nullptr ? value : "";
  };
  const std::string replaced = named("STARTUP_BENCH_AGENT");
  const std::string executable = replaced.empty() ? AGENT_EXECUTABLE : replaced;
  const std::string before = named("STARTUP_BENCH_BEFORE");
  std::vector<double> agent_ms, before_ms, true_ms;
  bool earlier_first = false;
  for (auto _ : state) {
    // A start right after another agent's exit is the slower one (that exit's
    // teardown and the manager's side of it still run), so the two builds
    // take the first place in turns.
    std::optional<double> agent, earlier;
    if (earlier_first) earlier = time_to_first_rpc(manager, before, env);
    agent = time_to_first_rpc(manager, executable, env);
    if (!before.empty() && !earlier_first) earlier = time_to_first_rpc(manager, before, env);
    earlier_first = !before.empty() && !earlier_first;
    if (!agent || (!before.empty() && !earlier)) {
      state.SkipWithError("no RPC reached the manager");
      break;
    }
    agent_ms.push_back(*agent);
    if (earlier) before_ms.push_back(*earlier);
    true_ms.push_back(time_of_true());
    state.SetIterationTime(*agent / 1000);
  }
  std::filesystem::remove_all(root);
  if (agent_ms.empty()) return;
  const double agent = median(agent_ms);
  const double reference = median(true_ms);
  state.counters["agent_ms"] = agent;
  state.counters["true_ms"] = reference;
  state.counters["agent/true"] = agent / reference;
  // The goal: spawn to the first RPC within 15 ms.
  state.counters["goal_ms"] = kGoalMs;
  state.counters["goal_met"] = agent <= kGoalMs ? 1 : 0;
  if (!before_ms.empty()) {
    state.counters["before_ms"] = median(before_ms);
    state.counters["agent/before"] = agent / median(before_ms);
  }
}

}  // namespace

BENCHMARK(BM_SpawnToFirstRpcBesideTrue)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
