// The command jail's cost and the bounded reader's throughput and memory,
// each beside its reference in the same run:
//  - a `bash` tool call of `true` through the bubblewrap jail against
//    `sh -c true` spawned plainly (the jail's start-up overhead per call);
//  - 1 GiB on a command's stdout read by the bounded reader against the same
//    bytes drained by `cat > /dev/null` inside the shell (the pipe's own
//    ceiling), with the reader's peak memory against its two stream caps.
// Repetitions interleave; the ratios (medians and minimums) close the run.

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/tools/shell/bash.h"
#include "bench/proc_memory.h"
#include "bench/ratio_reporter.h"
#include "runtime/child_process.h"
#include "runtime/task.h"
#include "sandbox/os.h"
#include "sandbox/output.h"
#include "sandbox/sandbox.h"

namespace {
namespace fs = std::filesystem;

constexpr std::int64_t kGiB = 1LL << 30;

// Runs one coroutine to its end on `ctx`.
template <class F>
void run_on(asio::io_context& ctx, F factory) {
  ctx.restart();
  runtime::spawn(ctx.get_executor(), factory());
  ctx.run();
}

runtime::Task<void> plain_sh_true() {
  runtime::ChildSpec spec;
  spec.argv = {"sh", "-c", "true"};
  auto ex = co_await asio::this_coro::executor;
  auto child = runtime::spawn_child(ex, spec);
  if (child) co_await child->wait();
}

void BM_ShTrueUnjailed(benchmark::State& state) {
  asio::io_context ctx(1);
  for (auto _ : state) run_on(ctx, [] { return plain_sh_true(); });
}
BENCHMARK(BM_ShTrueUnjailed)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

runtime::Task<void> bare_bwrap_true() {
  runtime::ChildSpec spec;
  spec.argv = {sandbox::os::bwrap_probe().program->string(),
               "--die-with-parent",
               "--unshare-pid",
               "--ro-bind",
               "/",
               "/",
               "--dev",
               "/dev",
               "--proc",
               "/proc",
               "--",
               "sh",
               "-c",
               "true"};
  auto ex = co_await asio::this_coro::executor;
  auto child = runtime::spawn_child(ex, spec);
  if (child) co_await child->wait();
}

// bwrap's own floor: its base policy alone, no private home, no masks.
void BM_BareBwrapShTrue(benchmark::State& state) {
  if (!sandbox::os::bwrap_probe().works) {
    state.SkipWithError("bwrap cannot run here");
    return;
  }
  asio::io_context ctx(1);
  for (auto _ : state) run_on(ctx, [] { return bare_bwrap_true(); });
}
BENCHMARK(BM_BareBwrapShTrue)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

struct Workspace {
  Workspace() {
    char pattern[] = "/var/tmp/sandbox-bench-XXXXXX";
    path = ::mkdtemp(pattern);
    fs::create_directories(path / "proj");
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

runtime::Task<void> bash_true(agent::tools::shell::BashTool* tool, bool* ok) {
  agent::tools::shell::BashArgs args{"true", {}, false};
  llm::ToolCallContext context{"bench"};
  auto r = co_await tool->call(std::move(args), std::move(context));
  *ok = r && r->empty();
}

void BM_BashToolTrueJailed(benchmark::State& state) {
  if (!sandbox::os::bwrap_probe().works) {
    state.SkipWithError("bwrap cannot run here");
    return;
  }
  Workspace ws;
  sandbox::Sandbox sb(true, std::nullopt);
  sb.workspace_root = ws.path;
  sb.root = ws.path / "proj";
  sb.os_jail_required = true;
  agent::tools::shell::BashTool tool(sb, *sb.root);
  asio::io_context ctx(1);
  bool ok = true;
  for (auto _ : state) {
    run_on(ctx, [&] { return bash_true(&tool, &ok); });
    if (!ok) {
      state.SkipWithError("the jailed call failed");
      return;
    }
  }
}
BENCHMARK(BM_BashToolTrueJailed)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The reference for the jailed call: the very bwrap command line, binds,
// masks and environment the sandbox gives `bash -c true`, prepared once
// outside the timing and spawned as it is.
void BM_SameBindsBwrapShTrue(benchmark::State& state) {
  if (!sandbox::os::bwrap_probe().works) {
    state.SkipWithError("bwrap cannot run here");
    return;
  }
  Workspace ws;
  sandbox::Sandbox sb(true, std::nullopt);
  sb.workspace_root = ws.path;
  sb.root = ws.path / "proj";
  sb.os_jail_required = true;
  runtime::ChildSpec spec;
  spec.argv = {"bash", "-c", "true"};
  sb.apply(spec, {});
  spec.cwd = sb.root->string();
  asio::io_context ctx(1);
  for (auto _ : state) {
    run_on(ctx, [&]() -> runtime::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto child = runtime::spawn_child(ex, spec);
      if (child) co_await child->wait();
    });
  }
}
BENCHMARK(BM_SameBindsBwrapShTrue)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// What the sandbox itself spends per command before the spawn: the private
// home, the environment and the jail's arguments.
void BM_SandboxApplyOnly(benchmark::State& state) {
  Workspace ws;
  sandbox::Sandbox sb(true, std::nullopt);
  sb.workspace_root = ws.path;
  sb.root = ws.path / "proj";
  sb.os_jail_required = true;
  for (auto _ : state) {
    runtime::ChildSpec spec;
    spec.argv = {"bash", "-c", "true"};
    sb.apply(spec, {});
    benchmark::DoNotOptimize(spec);
  }
}
BENCHMARK(BM_SandboxApplyOnly)->Unit(benchmark::kMicrosecond);

runtime::Task<void> read_gib(std::size_t* kept) {
  runtime::ChildSpec spec;
  spec.argv = {"sh", "-c", "head -c " + std::to_string(kGiB) + " /dev/zero"};
  spec.stdout_mode = runtime::ChildSpec::Output::kPipe;
  spec.stderr_mode = runtime::ChildSpec::Output::kPipe;
  auto ex = co_await asio::this_coro::executor;
  auto child = runtime::spawn_child(ex, spec);
  if (!child) co_return;
  auto out = co_await sandbox::output::wait_with_bounded_output(std::move(*child));
  *kept = out ? out->stdout_bytes.size() : 0;
}

void BM_BoundedReader1GiB(benchmark::State& state) {
  asio::io_context ctx(1);
  std::size_t kept = 0;
  double growth = 0;
  for (auto _ : state) {
    const long base = static_cast<long>(bench::status_bytes("VmRSS"));
    bench::reset_peak();
    run_on(ctx, [&] { return read_gib(&kept); });
    growth = std::max(growth, static_cast<double>(static_cast<long>(bench::status_bytes("VmHWM")) - base));
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
  state.counters["kept_bytes"] = static_cast<double>(kept);
  state.counters["peak_growth_MiB"] = growth / (1 << 20);
  // Against what the reader must keep of the stream: its head and tail caps.
  state.counters["peak_over_kept"] = growth / (2.0 * sandbox::output::kStreamCap);
}
BENCHMARK(BM_BoundedReader1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

runtime::Task<void> cat_gib() {
  runtime::ChildSpec spec;
  spec.argv = {"sh", "-c", "head -c " + std::to_string(kGiB) + " /dev/zero | cat > /dev/null"};
  auto ex = co_await asio::this_coro::executor;
  auto child = runtime::spawn_child(ex, spec);
  if (child) co_await child->wait();
}

void BM_CatReference1GiB(benchmark::State& state) {
  asio::io_context ctx(1);
  for (auto _ : state) run_on(ctx, [] { return cat_gib(); });
  state.SetBytesProcessed(state.iterations() * kGiB);
}
BENCHMARK(BM_CatReference1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

// Repetitions of the contenders alternate, so a busy spell hits them alike;
// at the end each one's ratio to its reference (medians and minimums).
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char repetitions[] = "--benchmark_repetitions=5";  // a later flag of the caller's wins
  args.insert(args.begin() + 1, repetitions);
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench::RatioReporter::print_heading();
  const std::pair<const char*, const char*> pairs[] = {
      {"BM_BashToolTrueJailed", "BM_ShTrueUnjailed"},
      {"BM_BashToolTrueJailed", "BM_SameBindsBwrapShTrue"},
      {"BM_BoundedReader1GiB", "BM_CatReference1GiB"},
  };
  for (const auto& [ours, theirs] : pairs) reporter.print_ratio(ours, theirs, 24, 26);
  benchmark::Shutdown();
  return 0;
}
