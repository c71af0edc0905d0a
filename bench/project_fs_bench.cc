// The project filesystem's two heavy roads, each beside its reference:
//  - the tree hash of 20,000 files (about 1 GB, made here) with every core,
//    cold (no cached hashes), against `sha256sum` over the same files with
//    `xargs -P <cores>`, both reading from the page cache;
//  - the finalisation of a session of N files (1,000 and 10,000) of which
//    100 changed, 10 of them on both sides (clean text merges), against the
//    in-process fake manager with its file store: merge, store lookup,
//    upload, refresh and baseline. Its growth with N is the figure.

#include <benchmark/benchmark.h>
#include <asio/io_context.hpp>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench/run_on.h"
#include "manager/client.h"
#include "project_fs/hash_map.h"
#include "project_fs/project_fs.h"
#include "project_fs/rooted_files.h"
#include "project_fs/session_tree.h"
#include "project_fs/store_pull.h"
#include "project_fs/tree_hash.h"
#include "runtime/task.h"
#include "tests/support/fake_file_store.h"
#include "tests/support/fake_workspace_manager.h"

namespace {
namespace fs = std::filesystem;

constexpr int kTreeFiles = 20'000;
constexpr size_t kTreeFileBytes = 50 * 1024;  // 20,000 x 50 KiB ~ 1 GB

using bench::run_on;

// Trees are named pfs-bench-<tag>-<pid>-XXXXXX. A run that was killed
// leaves its trees (up to 1 GB each) behind; the next run removes those
// whose process is gone before it makes its own.
void remove_trees_of_ended_runs() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("pfs-bench-")) continue;
    const size_t pid_end = name.rfind('-');
    const size_t pid_start = pid_end == std::string::npos ? pid_end : name.rfind('-', pid_end - 1);
    if (pid_start == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.substr(pid_start + 1, pid_end - pid_start - 1).c_str()));
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) fs::remove_all(entry.path(), ec);
  }
}

fs::path make_temp(const char* tag) {
  static const bool swept = (remove_trees_of_ended_runs(), true);
  (void)swept;
  std::string pattern =
      (fs::temp_directory_path() / (std::string("pfs-bench-") + tag + "-" + std::to_string(::getpid()) + "-XXXXXX"))
          .string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The 1 GB tree, made once for both benchmarks and removed at exit.
const fs::path& big_tree() {
  static const fs::path dir = [] {
    fs::path d = make_temp("tree");
    std::string bytes(kTreeFileBytes, 'x');
    for (int i = 0; i < kTreeFiles; ++i) {
      std::snprintf(bytes.data(), 32, "file %d ", i);
      write(d / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt"), bytes);
    }
    std::atexit([] { fs::remove_all(big_tree()); });
    return d;
  }();
  return dir;
}

void BM_TreeHashCold(benchmark::State& state) {
  const fs::path& dir = big_tree();
  for (auto _ : state) {
    project_fs::TreeHashCache cache;  // nothing cached: every file is read
    auto map = project_fs::hash_tree_blocking(dir, cache);
    if (!map || map->size() != static_cast<size_t>(kTreeFiles)) state.SkipWithError("hash failed");
  }
  state.SetBytesProcessed(state.iterations() * kTreeFiles * static_cast<int64_t>(kTreeFileBytes));
}
BENCHMARK(BM_TreeHashCold)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_Sha256sumXargsAllCores(benchmark::State& state) {
  const fs::path& dir = big_tree();
  const std::string cmd = "cd '" + dir.string() + "' && find . -type f -print0 | xargs -0 -P " +
                          std::to_string(std::thread::hardware_concurrency()) + " -n 256 sha256sum > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(state.iterations() * kTreeFiles * static_cast<int64_t>(kTreeFileBytes));
}
BENCHMARK(BM_Sha256sumXargsAllCores)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// A warm re-walk: every hash answered by the cache.
void BM_TreeHashCached(benchmark::State& state) {
  const fs::path& dir = big_tree();
  project_fs::TreeHashCache cache;
  (void)project_fs::hash_tree_blocking(dir, cache);
  for (auto _ : state) {
    auto map = project_fs::hash_tree_blocking(dir, cache);
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_TreeHashCached)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

std::string text_file(int i, int round, bool main_side) {
  std::string s = "header " + std::to_string(i) + " " + (main_side ? "main " + std::to_string(round) : "base") + "\n";
  for (int l = 0; l < 20; ++l) s += "line " + std::to_string(l) + " of file " + std::to_string(i) + "\n";
  return s;
}

void BM_FinalizeSession(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  test_support::FakeWorkspaceManager manager;
  test_support::FakeFileStore store(manager);
  ::setenv("SECURE", "0", 1);
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(manager.address(), "tok", {});
  const fs::path root = make_temp("fin");
  project_fs::ProjectFsOptions options;
  options.root = root;
  auto pfs = project_fs::ProjectFs::create(*client, options);
  const fs::path main = root / "p1";
  const fs::path session = main / ".nivra/sessions/s1";
  for (int i = 0; i < files; ++i)
    write(main / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".txt"), text_file(i, 0, false));
  (void)project_fs::copy_tree_excluding_sessions(main, session);
  // Files a session starts from are old: make them so, as the cache sees it.
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  for (const auto& top : {main, session}) {
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".nivra") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) fs::last_write_time(it->path(), old);
    }
  }
  auto base = project_fs::hash_tree_blocking(main, *pfs->tree_cache());
  (void)project_fs::save_hash_map(project_fs::session_base_path(main, "s1"), *base);
  // The session's files are known too, as after any earlier finalisation.
  (void)project_fs::hash_tree_blocking(session, *pfs->tree_cache());

  project_fs::SessionFsContext context;
  context.project_id = "p1";
  context.session_id = "s1";
  context.file_system_type = "regular";
  context.main_dir = main;
  context.session_dir = session;
  asio::io_context ctx(1);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (int k = 0; k < 100; ++k) {
      const int i = (k * 97 + round) % files;
      const std::string rel = "d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt";
      std::string mine = *project_fs::read_beneath(session, rel).value();
      mine += "session line " + std::to_string(round) + "\n";
      write(session / rel, mine);
      if (k < 10) {  // main changes the first line: a clean merge
        std::string theirs = *project_fs::read_beneath(main, rel).value();
        theirs.replace(0, theirs.find('\n'), "header changed by main " + std::to_string(round));
        (void)project_fs::write_main_file(main, rel, theirs);
      }
    }
    state.ResumeTiming();
    auto result = run_on(ctx, [&] { return pfs->finalize_session(context); });
    if (!result || !result->conflicts.empty()) state.SkipWithError("finalize failed or conflicted");
  }
  state.counters["files"] = files;
  fs::remove_all(root);
}
BENCHMARK(BM_FinalizeSession)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

}  // namespace
