// Connect-and-list of the reference "everything" MCP server, ours against the
// published inspector CLI listing the same server the same way, side by side
// in one run: over stdio (the server started anew per listing, as every run
// starts its stdio servers) and over streamable HTTP on 127.0.0.1 (the server
// started once). The figure is the time per listing; the ratio is printed at
// the end. A last case times a run's fetch of a remote server whose
// connection is cached (no request reaches the server).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mcp/external.h"
#include "mcp/remote_transport.h"
#include "mcp/stdio_transport.h"
#include "mcp/transport.h"
#include "runtime/testing.h"
#include "tests/support/loopback_port.h"

namespace {

// MCP_PEERS_DIR comes from the build, so the peers' location is fixed at compile time; main()
// checks the paths built from it before a benchmark starts.
const std::string kPeers = MCP_PEERS_DIR;
const std::string kEverything = kPeers + "/@modelcontextprotocol/server-everything/dist/index.js";
const std::string kInspectorDir = kPeers + "/@modelcontextprotocol/inspector-cli/build";

// Mean seconds by case name. record() fills it as a case ends and main() reads it afterwards, so
// the strings in both places must match exactly. A case left out by a filter has no key.
std::map<std::string, double> g_seconds_per_listing;

using test_support::accepts_on_loopback;
using test_support::free_loopback_port;

// Runs argv in `cwd` with stdout and stderr to /dev/null; its exit status.
int run_quietly(std::vector<std::string> args, const std::string& cwd, std::vector<std::string> env = {}) {
  // The pointers refer into `args`, which is taken by value, so the strings are writable and
  // outlive the spawn. exec needs the closing null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child sees just `env` plus PATH and HOME, not the rest of this process's environment.
  // These entries must be added before envp is built, because a push_back can move the strings and
  // leave earlier pointers dangling.
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The directory changes in the child alone, which lets callers pass a relative script such as
  // index.js while the benchmark's own directory stays put.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int e = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw wait status, not the exit code: an exit code of 1 arrives as 256. Callers may
  // compare it with 0 but must decode it for more; -1 means the spawn itself failed.
  return status;
}

// The everything server over streamable HTTP for the whole benchmark run.
class HttpServer {
 public:
  // The server starts at the first call, not at program start, so a run filtered to the stdio
  // cases never launches it. The static's destructor ends it at normal exit.
  static HttpServer& get() {
    static HttpServer server;
    return server;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  ~HttpServer() {
    // The negative pid signals the whole process group, so children that node left in its group go
    // too. It relies on the group set up in the constructor; waitpid then reaps the leader.
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

 private:
  HttpServer() : port_(free_loopback_port()) {
    std::vector<std::string> args = {"node", kEverything, "streamableHttp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string port_env = "PORT=" + std::to_string(port_);
    const char* path = std::getenv("PATH");
    std::string path_env = std::string("PATH=") + (path ? path : "/usr/bin:/bin");
    // Only PORT and PATH reach the server. Both strings are locals that must live until the spawn
    // below has returned.
    std::vector<char*> envp = {port_env.data(), path_env.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child the leader of a new group whose id is its own pid. The attribute has
    // no effect without the flag on the next line.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnp(&pid_, "node", &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Polls until the port accepts a connection, for at most 500 pauses of 20 ms, about 10
    // seconds. Returning earlier would let the first listing race the server's startup.
    for (int i = 0; i < 500 && !accepts_on_loopback(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!accepts_on_loopback(port_)) throw std::runtime_error("the everything server did not listen");
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

void record(benchmark::State& state, const std::string& name, double total_seconds) {
  // Stores the mean: 20 iterations totalling 3.0 s give 0.15. With no iterations nothing is
  // stored, which avoids dividing by zero and makes main() skip the line.
  if (state.iterations() > 0) g_seconds_per_listing[name] = total_seconds / static_cast<double>(state.iterations());
}

runtime::Task<size_t> ours_stdio_listing() {
  mcp::StdioLaunch launch;
  launch.server = "everything";
  launch.command = "node";
  launch.args = {kEverything};
  auto connected = co_await mcp::StdioMcpTransport::connect(std::move(launch));
  // Failures throw rather than return a count, so a listing that broke off early is not averaged
  // in as a fast one.
  if (!connected) throw std::runtime_error(connected.error().display());
  const mcp::McpToolTransport transport(connected->transport);
  auto tools = co_await transport.list_tools();
  if (!tools) throw std::runtime_error(tools.error().display());
  co_return tools->size();
}

// `url` is taken by value so that the coroutine frame owns it across suspensions.
runtime::Task<size_t> ours_remote_listing(std::string url) {
  mcp::RemoteLaunch launch;
  launch.server = "everything";
  launch.url = std::move(url);
  auto connected = co_await mcp::RemoteMcpTransport::connect(std::move(launch));
  if (!connected) throw std::runtime_error(connected.error().display());
  const mcp::McpToolTransport transport(connected->transport);
  auto tools = co_await transport.list_tools();
  if (!tools) throw std::runtime_error(tools.error().display());
  co_return tools->size();
}

void BM_OursStdio(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    size_t tools = 0;
    // The child is ended when the transport is released; its reaping is
    // drained before the next listing and not counted.
    runtime::testing::run([&]() -> runtime::Task<void> { tools = co_await ours_stdio_listing(); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    benchmark::DoNotOptimize(tools);
    // The case is registered with UseManualTime, so the library counts only what is passed here.
    // `total` repeats the sum for record().
    state.SetIterationTime(seconds);
    total += seconds;
  }
  record(state, "stdio ours", total);
}

void BM_InspectorStdio(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    // The second "node" and the script after it are the server command handed to the inspector, so
    // one iteration covers starting both processes.
    const int status = run_quietly({"node", "index.js", "node", kEverything, "--method", "tools/list"}, kInspectorDir);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (status != 0) state.SkipWithError("the inspector CLI failed");
    state.SetIterationTime(seconds);
    total += seconds;
  }
  record(state, "stdio inspector", total);
}

void BM_OursHttp(benchmark::State& state) {
  // Asking for the URL before the loop keeps the server's startup and the wait for its port out of
  // the timings.
  const std::string url = HttpServer::get().url();
  double total = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    size_t tools = 0;
    runtime::testing::run([&]() -> runtime::Task<void> { tools = co_await ours_remote_listing(url); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    benchmark::DoNotOptimize(tools);
    state.SetIterationTime(seconds);
    total += seconds;
  }
  record(state, "http ours", total);
}

void BM_InspectorHttp(benchmark::State& state) {
  const std::string url = HttpServer::get().url();
  double total = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    // The server is already running, but the CLI is a new node process each time, and its startup
    // is part of the figure.
    const int status =
        run_quietly({"node", "index.js", url, "--transport", "http", "--method", "tools/list"}, kInspectorDir);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (status != 0) state.SkipWithError("the inspector CLI failed");
    state.SetIterationTime(seconds);
    total += seconds;
  }
  record(state, "http inspector", total);
}

// A run's fetch of a remote server: the first connects and fills the cache
// (not timed), every later one is served from it.
void BM_CachedRemoteFetch(benchmark::State& state) {
  mcp::McpServerConfig config;
  config.name = "everything";
  config.transport = mcp::RemoteTransportConfig{HttpServer::get().url(), {}, std::nullopt};
  // Declared outside the coroutine so the first fetch and the timed ones share it; it starts empty
  // on each call of this function.
  mcp::ConnectionCache cache;
  // One run() wraps the whole loop, unlike the listing cases, which call it per iteration. Its own
  // cost therefore stays out of these much shorter timings.
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto first = co_await mcp::fetch_server(config, cache);
    if (!first) throw std::runtime_error("the first fetch failed");
    double total = 0;
    for (auto _ : state) {
      const auto started = std::chrono::steady_clock::now();
      auto again = co_await mcp::fetch_server(config, cache);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      benchmark::DoNotOptimize(again);
      state.SetIterationTime(seconds);
      total += seconds;
    }
    record(state, "http cached fetch", total);
  });
}

// Iteration counts are fixed, so the library does not search for one. They may differ between
// cases because record() stores means.
BENCHMARK(BM_OursStdio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_InspectorStdio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_OursHttp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_InspectorHttp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CachedRemoteFetch)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace

int main(int argc, char** argv) {
  if (!std::filesystem::exists(kEverything) || !std::filesystem::exists(kInspectorDir)) {
    std::fprintf(stderr, "missing %s: install the MCP peers first (scripts/setup)\n", kPeers.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Checks with count() first, since operator[] would insert a zero for a missing case. The label
  // is the key up to its space, so "stdio ours" prints as "stdio". Means of 0.150 and 0.600 s
  // print as 150.0 ms, 600.0 ms and 0.250; below 1 means ours was faster.
  auto ratio = [](const char* ours, const char* theirs) {
    if (!g_seconds_per_listing.count(ours) || !g_seconds_per_listing.count(theirs)) return;
    const double a = g_seconds_per_listing[ours];
    const double b = g_seconds_per_listing[theirs];
    std::printf("%-6s connect-and-list: ours %.1f ms, inspector CLI %.1f ms, ours / inspector = %.3f\n",
                std::string(ours).substr(0, std::string(ours).find(' ')).c_str(), a * 1e3, b * 1e3, a / b);
  };
  ratio("stdio ours", "stdio inspector");
  ratio("http ours", "http inspector");
  // Compared with our own HTTP listing, not the inspector's: 0.000005 s against 0.02 s prints 5.0
  // us and 0.00025.
  if (g_seconds_per_listing.count("http cached fetch") && g_seconds_per_listing.count("http ours")) {
    std::printf("cached remote fetch: %.1f us, %.5f of a fresh connect-and-list\n",
                g_seconds_per_listing["http cached fetch"] * 1e6,
                g_seconds_per_listing["http cached fetch"] / g_seconds_per_listing["http ours"]);
  }
  return 0;
}
