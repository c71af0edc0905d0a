// The project filesystem's two heavy roads, each beside its reference:
//  - the tree hash of 20,000 files (about 1 GB, made here) with every core,
//    cold (no cached hashes), against `find | xargs -0 -n 256 -P <cores>
//    sha256sum` over the same files, both reading from the page cache,
//    repetitions interleaved, the ratios of the medians and minimums at the
//    end;
//  - the finalisation of a session of N files (1,000, 10,000 and 100,000) of
//    which 100 changed, 10 of them on both sides (clean text merges), against
//    the in-process fake manager with its file store: merge, store lookup,
//    upload, refresh and baseline. Its reference is the same file work done
//    plainly, timed in the same round right before it, on the same trees: a
//    stat of every file of the session and of main against the times seen
//    before, a read and SHA-256 of what changed, `git merge-file` for the 10
//    changed on both sides, the results written (beside main, so that the
//    finalisation still finds its work) and a baseline of every file's path
//    and hash; no store, no journal, no cache. At the end each size's wall
//    time, minimum and median, against the reference's. Its wall time is
//    also set beside the CPU time it cost the process (getrusage of this
//    process, the fake manager's threads included, plus its children's: the
//    merges run in `git merge-file` children), with that ratio against the
//    goal of at most 3x; a ratio that also falls when more CPU is spent, so
//    the reference's line is the one that tells a slower finalisation.

#include <benchmark/benchmark.h>
#include <asio/io_context.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/run_on.h"
#include "bench/scratch_dir.h"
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

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The 1 GB tree, made once for the tree hashes and removed at exit.
const fs::path& big_tree() {
  static const bench::ScratchDir dir("pfs-bench-tree");
  static const bool made = [] {
    std::string bytes(kTreeFileBytes, 'x');
    for (int i = 0; i < kTreeFiles; ++i) {
      std::snprintf(bytes.data(), 32, "file %d ", i);
      write(dir.path() / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt"), bytes);
    }
    return true;
  }();
  (void)made;
  return dir.path();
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
BENCHMARK(BM_TreeHashCold)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(5);

void BM_Sha256sumXargsAllCores(benchmark::State& state) {
  const fs::path& dir = big_tree();
  const std::string cmd = "cd '" + dir.string() + "' && find . -type f -print0 | xargs -0 -P " +
                          std::to_string(std::thread::hardware_concurrency()) + " -n 256 sha256sum > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(state.iterations() * kTreeFiles * static_cast<int64_t>(kTreeFileBytes));
}
BENCHMARK(BM_Sha256sumXargsAllCores)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(5);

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

// CPU seconds used so far by this process (every thread) and by its reaped
// children.
struct CpuSeconds {
  double self = 0, children = 0;
  double total() const { return self + children; }
};
CpuSeconds process_cpu_seconds() {
  auto seconds = [](const ::rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  ::rusage self{};
  ::rusage children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return {seconds(self), seconds(children)};
}

// Each finalisation's wall and CPU milliseconds, and its plain reference's
// wall milliseconds, by session size.
struct Finalisations {
  std::vector<double> wall_ms, cpu_ms, children_cpu_ms, plain_ms;
};
std::map<int, Finalisations> g_finalisations;

std::string text_file(int i, int round, bool main_side) {
  std::string s = "header " + std::to_string(i) + " " + (main_side ? "main " + std::to_string(round) : "base") + "\n";
  for (int l = 0; l < 20; ++l) s += "line " + std::to_string(l) + " of file " + std::to_string(i) + "\n";
  return s;
}

// The finalisation's file work done plainly (see the top of the file). It
// knows each file's time and hash as the last finalisation left them
// (learn(), untimed), and the common ancestor of each file changed on both
// sides (keep_base(), untimed, when the round's edits are made).
class PlainFinalisation {
 public:
  PlainFinalisation(fs::path main, fs::path session, fs::path scratch)
      : main_(std::move(main)), session_(std::move(session)), scratch_(std::move(scratch)) {
    fs::create_directories(scratch_ / "out");
    fs::create_directories(scratch_ / "base");
  }

  void learn() {
    for (auto* side : {&session_files_, &main_files_}) {
      const fs::path& top = side == &session_files_ ? session_ : main_;
      side->clear();
      walk(top, [&](const std::string& rel, const struct ::stat& st) {
        (*side)[rel] = Known{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, hash(top / rel)};
      });
    }
    bases_.clear();
  }

  void keep_base(const std::string& rel, const std::string& text) {
    const fs::path p = scratch_ / "base" / flat(rel);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    bases_[rel] = p;
  }

  // False when a step failed.
  bool run() {
    std::vector<std::string> changed_in_session;
    std::unordered_map<std::string, bool> changed_in_main;
    walk(session_, [&](const std::string& rel, const struct ::stat& st) {
      if (changed(session_files_, rel, st)) changed_in_session.push_back(rel);
    });
    walk(main_, [&](const std::string& rel, const struct ::stat& st) {
      if (changed(main_files_, rel, st)) changed_in_main[rel] = true;
    });
    std::unordered_map<std::string, std::string> hashes;
    for (const std::string& rel : changed_in_session) {
      const fs::path out = scratch_ / "out" / flat(rel);
      if (changed_in_main.count(rel) > 0) {
        (void)hash(main_ / rel);
        auto base = bases_.find(rel);
        if (base == bases_.end() || !merge(session_ / rel, base->second, main_ / rel, out)) return false;
      } else {
        std::ifstream in(session_ / rel, std::ios::binary);
        std::ofstream(out, std::ios::binary | std::ios::trunc) << in.rdbuf();
      }
      hashes[rel] = hash(out);
    }
    const fs::path baseline = scratch_ / "baseline.tsv";
    {
      std::ofstream listing(scratch_ / "baseline.tsv.tmp", std::ios::binary | std::ios::trunc);
      for (const auto& [rel, known] : session_files_) {
        auto fresh = hashes.find(rel);
        listing << rel << '\t' << (fresh == hashes.end() ? known.hash : fresh->second) << '\n';
      }
    }
    fs::rename(scratch_ / "baseline.tsv.tmp", baseline);
    return true;
  }

 private:
  struct Known {
    int64_t sec = 0, nsec = 0;
    std::string hash;
  };

  static std::string flat(std::string rel) {
    std::replace(rel.begin(), rel.end(), '/', '_');
    return rel;
  }

  // Every regular file below `top` by its relative path, the project's
  // state directory left out.
  template <class F>
  static void walk(const fs::path& top, F&& each) {
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".nivra") {
        it.disable_recursion_pending();
        continue;
      }
      struct ::stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      each(it->path().lexically_relative(top).string(), st);
    }
  }

  static bool changed(const std::unordered_map<std::string, Known>& known, const std::string& rel,
                      const struct ::stat& st) {
    auto it = known.find(rel);
    return it == known.end() || it->second.sec != st.st_mtim.tv_sec || it->second.nsec != st.st_mtim.tv_nsec;
  }

  static std::string hash(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return project_fs::sha256_hex(bytes);
  }

  // `git merge-file -p ours base theirs > out`, spawned as the finalisation
  // spawns it (no shell).
  static bool merge(const fs::path& ours, const fs::path& base, const fs::path& theirs, const fs::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string a = ours.string(), b = base.string(), c = theirs.string();
    const char* argv[] = {"git", "merge-file", "-p", a.c_str(), b.c_str(), c.c_str(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  fs::path main_, session_, scratch_;
  std::unordered_map<std::string, Known> session_files_, main_files_;
  std::unordered_map<std::string, fs::path> bases_;
};

void BM_FinalizeSession(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  test_support::FakeWorkspaceManager manager;
  test_support::FakeFileStore store(manager);
  ::setenv("SECURE", "0", 1);
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(manager.address(), "tok", {});
  const bench::ScratchDir root_dir("pfs-bench-fin");
  const fs::path& root = root_dir.path();
  project_fs::ProjectFsOptions options;
  options.root = root;
  auto pfs = project_fs::ProjectFs::create(*client, options);
  const fs::path main = root / "p1";
  const fs::path session = main / ".nivra/sessions/s1";
  for (int i = 0; i < files; ++i)
    write(main / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".txt"), text_file(i, 0, false));
  (void)project_fs::copy_tree_excluding_sessions(main, session, *pfs->tree_cache());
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
  const bench::ScratchDir scratch_dir("pfs-bench-plain");
  const fs::path& scratch = scratch_dir.path();
  PlainFinalisation plain(main, session, scratch);
  plain.learn();
  int round = 0;
  double wall_total = 0;
  double cpu_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (int k = 0; k < 100; ++k) {
      const int i = (k * 97 + round) % files;
      const std::string rel = "d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt";
      std::string mine = *project_fs::read_beneath(session, rel).value();
      if (k < 10) plain.keep_base(rel, mine);  // as the last finalisation left both sides
      mine += "session line " + std::to_string(round) + "\n";
      write(session / rel, mine);
      if (k < 10) {  // main changes the first line: a clean merge
        std::string theirs = *project_fs::read_beneath(main, rel).value();
        theirs.replace(0, theirs.find('\n'), "header changed by main " + std::to_string(round));
        (void)project_fs::write_main_file(main, rel, theirs);
      }
    }
    const auto plain_before = std::chrono::steady_clock::now();
    if (!plain.run()) state.SkipWithError("the plain reference failed");
    const std::chrono::duration<double, std::milli> plain_wall = std::chrono::steady_clock::now() - plain_before;
    state.ResumeTiming();
    const CpuSeconds cpu_before = process_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    auto result = run_on(ctx, [&] { return pfs->finalize_session(context); });
    const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - wall_before;
    const CpuSeconds cpu_after = process_cpu_seconds();
    const double cpu_ms = (cpu_after.total() - cpu_before.total()) * 1e3;
    if (!result || !result->conflicts.empty()) state.SkipWithError("finalize failed or conflicted");
    auto& seen = g_finalisations[files];
    seen.wall_ms.push_back(wall.count());
    seen.cpu_ms.push_back(cpu_ms);
    seen.children_cpu_ms.push_back((cpu_after.children - cpu_before.children) * 1e3);
    seen.plain_ms.push_back(plain_wall.count());
    wall_total += wall.count();
    cpu_total += cpu_ms;
    state.PauseTiming();
    plain.learn();  // the times and hashes this finalisation left
    state.ResumeTiming();
  }
  state.counters["files"] = files;
  state.counters["process_cpu_ms"] = cpu_total / static_cast<double>(state.iterations());
  state.counters["wall_to_cpu"] = cpu_total > 0 ? wall_total / cpu_total : 0;
}
BENCHMARK(BM_FinalizeSession)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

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
  // Repetitions of the two tree hashes alternate, so a busy spell hits both alike.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("load at start %s\n", load().c_str());
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench::RatioReporter::print_heading();
  reporter.print_ratio("BM_TreeHashCold", "BM_Sha256sumXargsAllCores");
  if (!g_finalisations.empty()) {
    std::printf(
        "\nfinalisation / the same file work done plainly (stat walks, hashes of what changed, git merge-file, "
        "results and baseline written), wall ms per finalisation, the two timed in each round:\n");
    for (const auto& [files, f] : g_finalisations) {
      const double ours = median_of(f.wall_ms);
      const double plain = median_of(f.plain_ms);
      const double ours_min = min_of(f.wall_ms);
      const double plain_min = min_of(f.plain_ms);
      std::printf("  %6d files, %zu runs: median %.2fx (%.1f / %.1f)  min %.2fx (%.1f / %.1f)\n", files,
                  f.wall_ms.size(), plain > 0 ? ours / plain : 0, ours, plain, plain_min > 0 ? ours_min / plain_min : 0,
                  ours_min, plain_min);
    }
    std::printf("\nfinalisation, wall time against the process's CPU time (own + children's), ms per finalisation:\n");
    for (const auto& [files, f] : g_finalisations) {
      const double wall_median = median_of(f.wall_ms);
      const double cpu_median = median_of(f.cpu_ms);
      const double wall_min = min_of(f.wall_ms);
      const double cpu_min = min_of(f.cpu_ms);
      const double ratio = cpu_median > 0 ? wall_median / cpu_median : 0;
      std::printf(
          "  %6d files, %zu runs: wall median %.1f min %.1f, cpu median %.1f min %.1f; wall / cpu median %.2f "
          "min %.2f (goal <= 3: %s); children's cpu median %.1f\n",
          files, f.wall_ms.size(), wall_median, wall_min, cpu_median, cpu_min, ratio,
          cpu_min > 0 ? wall_min / cpu_min : 0, ratio <= 3 ? "met" : "NOT met", median_of(f.children_cpu_ms));
    }
  }
  std::printf("load at end %s\n", load().c_str());
  benchmark::Shutdown();
  return 0;
}
