// How long the loop is held by child starts: a burst of 300 starts (what 300
// git_status lines ask for), then a "ping" posted behind them; the figure is
// the time until the ping runs on the loop. Our start as the git runner uses
// it (start_child: posix_spawn on the blocking pool) and posix_spawn on the
// loop itself are measured side by side with the reference, a plain
// fork + exec of the same program on the loop, from the same process. The process holds a working set of
// kWorkingSetBytes, as a busy agent does, because fork copies page tables in
// proportion to it. The same form measures a burst of jailed `bash` tool
// calls against the same jailed commands spawned on the loop.
//
// The host's own road last: 300 "git_status" lines for a real worktree, then
// a "ping", written at once to the control loop's input and served by the
// real control loop on the real event loop, each git status the real task;
// the figure is the time from the write until the ping reaches the warm
// sessions (whose drain then makes its first call to the manager). Beside it
// the ping alone, and the same burst served by a reader that waits for the
// loop after every line, as the control loop used to.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools/shell/bash.h"
#include "base/json.h"
#include "main/control_command.h"
#include "main/control_loop.h"
#include "main/dispatch.h"
#include "main/git_status_reply.h"
#include "main/line_reader.h"
#include "runtime/child_process.h"
#include "runtime/loop.h"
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

// Calls of bash_true that failed: a burst that did not run its commands
// measures nothing.
std::atomic<int> g_failed_bash_calls{0};

// One tool per call, as each run has its own.
runtime::Task<void> bash_true(sandbox::Sandbox sb) {
  agent::tools::shell::BashTool tool(sb, *sb.root);
  agent::tools::shell::BashArgs args{"true", {}, false};
  llm::ToolCallContext context{"bench"};
  agent::tools::ToolResult result = co_await tool.call(std::move(args), std::move(context));
  if (!result) g_failed_bash_calls.fetch_add(1);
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
  if (g_failed_bash_calls.exchange(0) != 0) state.SkipWithError("a bash call failed");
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

constexpr int kGitBurst = 300;

// A workspace with project "proj-1", a git repository with one commit, and
// session "sess-g" in its worktree, with a change and a new file.
struct GitWorkspace {
  GitWorkspace() {
    char pattern[] = "/var/tmp/child-start-bench-git-XXXXXX";
    path = ::mkdtemp(pattern);
    const std::filesystem::path main = path / "proj-1";
    const std::string git = "git -c user.name=Bench -c user.email=bench@example.com -C " + main.string() + " ";
    std::filesystem::create_directories(main);
    ok = std::system((git + "init -q -b main && echo one > " + (main / "a.txt").string() + " && " + git +
                      "add a.txt && " + git + "commit -q -m first && " + git + "worktree add -q -b nivra/sess-g " +
                      (main / ".nivra/worktrees/sess-g").string() + " && echo two > " +
                      (main / ".nivra/worktrees/sess-g/a.txt").string() + " && echo new > " +
                      (main / ".nivra/worktrees/sess-g/new.txt").string())
                         .c_str()) == 0;
    ::setenv("WORKSPACE_ROOT", path.c_str(), 1);
  }
  ~GitWorkspace() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
  bool ok = false;
};

// The control loop's targets: each git status the real task (its reply line
// counted, not printed), the ping's arrival stamped.
class BurstTargets final : public stdin_agent::ControlTargets {
 public:
  explicit BurstTargets(runtime::Executor ex) : ex_(std::move(ex)) {}
  void start_git_status(stdin_agent::GitStatusCommand request) override {
    auto task = stdin_agent::answer_git_status(std::move(request), [this](std::string_view) { ++answered; });
    runtime::spawn(ex_, std::move(task));
  }
  base::Result<uint64_t> set_llm_key(std::string_view) override { return 1; }
  base::Result<uint64_t> set_workspace_token(std::string_view) override { return 1; }
  runtime::Task<bool> stop_session(std::string) override { co_return false; }
  void clear_stop_hold(std::string) override {}
  runtime::Task<bool> ping_session(std::string) override {
    pinged.set_value(std::chrono::steady_clock::now());
    co_return true;
  }

  std::atomic<int> answered{0};
  std::promise<std::chrono::steady_clock::time_point> pinged;

 private:
  runtime::Executor ex_;
};

// The control loop as it was: every line waited for on the loop.
void serve_awaiting_each_line(runtime::EventLoop& loop, stdin_agent::LineReader& input,
                              stdin_agent::ControlTargets& targets) {
  for (;;) {
    stdin_agent::ReadResult read = input.next();
    if (read.kind != stdin_agent::ReadResult::Kind::kLine) return;
    auto parsed = base::parse_lenient(read.bytes);
    if (!parsed) continue;
    stdin_agent::ControlCommand command = stdin_agent::command_from_json(*parsed);
    loop.block_on([&targets, &command] { return stdin_agent::dispatch_command(targets, std::move(command)); });
  }
}

template <class Serve>
void git_burst_then_ping(benchmark::State& state, int burst, Serve serve) {
  working_set();
  static GitWorkspace ws;
  if (!ws.ok) {
    state.SkipWithError("the git workspace could not be made");
    return;
  }
  std::string input;
  for (int i = 0; i < burst; ++i) {
    input += R"({"type":"git_status","request_id":"r)" + std::to_string(i) +
             R"(","session_id":"sess-g","project_id":"proj-1"})" + "\n";
  }
  input += R"({"type":"ping","session_id":"s-ping"})"
           "\n";
  for (auto _ : state) {
    runtime::EventLoop loop;
    BurstTargets targets(loop.executor());
    auto pinged = targets.pinged.get_future();
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    std::thread reader([&] {
      stdin_agent::LineReader lines(fds[0]);
      serve(loop, lines, targets);
    });
    const auto written = std::chrono::steady_clock::now();
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    const auto answered_at = pinged.get();
    state.SetIterationTime(std::chrono::duration<double>(answered_at - written).count());
    reader.join();
    ::close(fds[0]);
    // Every git status answers before the next round (outside the timing).
    while (targets.answered.load() < burst) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    loop.stop();
  }
}

void BM_PingAfterGitStatusBurst_ControlLoop(benchmark::State& state) {
  git_burst_then_ping(state, kGitBurst, stdin_agent::serve_control_lines);
}

void BM_PingAfterGitStatusBurst_AwaitingEachLine(benchmark::State& state) {
  git_burst_then_ping(state, kGitBurst, serve_awaiting_each_line);
}

void BM_PingAlone_ControlLoop(benchmark::State& state) {
  git_burst_then_ping(state, 0, stdin_agent::serve_control_lines);
}

}  // namespace

BENCHMARK(BM_PingAfterGitStatusBurst_ControlLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PingAfterGitStatusBurst_AwaitingEachLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PingAlone_ControlLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PingAfterBashBurst_ToolCalls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PingAfterBashBurst_JailedSpawnOnTheLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PingAfterBurst_StartChildOffTheLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PingAfterBurst_SpawnChildOnTheLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PingAfterBurst_ForkReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
