// A whole regular session on a project of 100,000 small store files (about
// 100 bytes each), as a run takes it: the start (the pull of main, the
// session copy and its baseline), the model's edits (100 files changed, 10 of
// them changed in main too, so that they are merged), and the finalisation
// (merge, upload, refresh and the new baseline). Each round runs the
// reference, then the session once per allocator, each in a fresh process of
// its own: the reference is the same metadata calls of the start answered
// back to back by the test manager, their answers dropped; the allocators are
// the agent's as shipped (glibc tuned, base/heap.h), glibc untuned, with
// other arena caps alone and with two arenas and the shipped thresholds, and
// mimalloc and jemalloc (each as packaged, and tuned to hand freed memory
// back at once), preloaded into a fresh executable of this benchmark. A
// warm-up (the reference and one session as shipped) runs first and is not
// counted; each round then starts one contender further on in the list. The
// figure is the peak resident memory (VmHWM) of the whole session as
// shipped, against the goal; with it the peak at the end of the start and
// the time of each part (start, edits, finalisation, the whole session);
// min and median over the rounds are printed, and each part's median as
// shipped against glibc untuned, from the same interleaved rounds. A
// contender whose library is not installed is skipped with a line that says
// so (scripts/debian-packages.txt lists the packages); the figure as shipped
// is printed whatever else is missing.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/heap.h"
#include "bench/project_store.h"
#include "bench/run_on.h"
#include "manager/client.h"
#include "project_fs/hash_map.h"
#include "project_fs/project_fs.h"
#include "project_fs/rooted_files.h"
#include "project_fs/store_pull.h"
#include "runtime/task.h"
#include "tests/support/fake_file_store.h"
#include "tests/support/fake_workspace_manager.h"

namespace {
namespace fs = std::filesystem;

constexpr int kFiles = bench::kStoreFiles;
constexpr int kRounds = 3;
// The goal for the peak of the whole session, in MB (10^6 bytes).
constexpr double kGoalMb = 120;
constexpr double kMbPerMib = 1.048576;

// One allocator the session runs under: the environment its process gets,
// and whether it tunes glibc as the agent does at its start.
struct Allocator {
  const char* name;
  const char* preload;  // a library to preload, or nullptr
  std::vector<std::pair<const char*, const char*>> env;
  bool as_shipped = false;
};

const std::vector<Allocator>& allocators() {
  static const std::vector<Allocator> all = {
      {"as shipped (glibc tuned)", nullptr, {}, true},
      {"glibc untuned", nullptr, {{"MALLOC_ARENA_MAX", "0"}}},
      {"glibc, 1 arena", nullptr, {{"MALLOC_ARENA_MAX", "1"}}},
      {"glibc, 2 arenas", nullptr, {{"MALLOC_ARENA_MAX", "2"}}},
      {"glibc, 4 arenas", nullptr, {{"MALLOC_ARENA_MAX", "4"}}},
      {"glibc, 2 arenas, fixed thresholds", nullptr, {{"MALLOC_ARENA_MAX", "2"}}, true},
      {"mimalloc", "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2", {{"MALLOC_ARENA_MAX", "0"}}},
      {"mimalloc, purge at once",
       "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2",
       {{"MALLOC_ARENA_MAX", "0"}, {"MIMALLOC_PURGE_DELAY", "0"}}},
      {"jemalloc", "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2", {{"MALLOC_ARENA_MAX", "0"}}},
      {"jemalloc, 2 arenas, no decay",
       "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2",
       {{"MALLOC_ARENA_MAX", "0"}, {"MALLOC_CONF", "narenas:2,dirty_decay_ms:0,muzzy_decay_ms:0"}}},
  };
  return all;
}
const std::string& kProject = bench::kStoreProject;

// Whether the allocator can run here: a preloaded library that is missing
// (scripts/debian-packages.txt lists the packages) skips its contender.
bool installed(const Allocator& allocator) {
  return allocator.preload == nullptr || ::access(allocator.preload, R_OK) == 0;
}

using bench::run_on;

using bench::serve_store;
using bench::status_mib;
using bench::store_path;

// The metadata calls a pull of the whole project makes, one after another.
runtime::Task<base::Result<size_t>> metadata_calls_only(manager::WorkspaceManagerClient client) {
  proto::GetProjectFilesMetadataRequest listing;
  listing.set_project_id(kProject);
  listing.set_include_content(false);
  CO_TRY_ASSIGN(auto listed, co_await client.get_project_files_metadata(std::move(listing)));
  std::vector<std::string> paths;
  std::map<std::string, int64_t> sizes;
  for (const auto& f : listed.files()) {
    paths.push_back(f.path());
    sizes[f.path()] = f.size_bytes();
  }
  size_t calls = 1;
  for (const auto& batch : project_fs::batch_paths_by_size(paths, sizes)) {
    proto::GetProjectFilesMetadataRequest request;
    request.set_project_id(kProject);
    request.set_include_content(true);
    for (const auto& p : batch) request.add_paths(p);
    CO_TRY(co_await client.get_project_files_metadata(std::move(request)));
    ++calls;
  }
  co_return calls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Peaks and times of one session, filled by session_run.
struct SessionFigures {
  double start_s = 0, edits_s = 0, finalize_s = 0;
  double start_peak_mib = 0;
};
SessionFigures figures;

// What one contender measured in its own process, and the session's own
// figures.
struct Measured : bench::WorkFigures {
  SessionFigures session;
};

// Runs `work(client, ctx)` in this process and reports what it measured.
template <class Work>
Measured measure(const std::string& address, Work work) {
  Measured m;
  static_cast<bench::WorkFigures&>(m) = bench::measure_work(address, work);
  m.session = figures;
  return m;
}

// Runs `work` in a forked child process.
template <class Work>
Measured in_child(const std::string& address, Work work) {
  auto child = [&](int fd) { bench::write_to_parent(fd, measure(address, work)); };
  return bench::from_child<Measured>(child).value_or(Measured{});
}

constexpr const char* kSessionFlag = "--session";

// Runs the session in a fresh executable of this benchmark under `allocator`
// (which a fork could not change): `<self> --session <address> <fd> <shipped>`.
Measured session_in_fresh_process(const std::string& address, const Allocator& allocator) {
  auto child = [&](int fd) {
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("MALLOC_ARENA_MAX");
    if (allocator.preload != nullptr) ::setenv("LD_PRELOAD", allocator.preload, 1);
    for (const auto& [name, value] : allocator.env) ::setenv(name, value, 1);
    const std::string fd_text = std::to_string(fd);
    const char* argv[] = {"project_fs_session_bench",       kSessionFlag, address.c_str(), fd_text.c_str(),
                          allocator.as_shipped ? "1" : "0", nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    std::_Exit(127);
  };
  return bench::from_child<Measured>(child).value_or(Measured{});
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::optional<std::pair<double, size_t>> reference_run(manager::WorkspaceManagerClient& client, asio::io_context& ctx) {
  const auto start = Clock::now();
  auto calls = run_on(ctx, [&] { return metadata_calls_only(client); });
  const double took = seconds_since(start);
  if (!calls) {
    std::fprintf(stderr, "reference failed: %s\n", calls.error().to_string().c_str());
    return std::nullopt;
  }
  return std::pair{took, *calls};
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Start, edits and finalisation, checked: main and the store must hold the
// edits, and nothing may conflict.
std::optional<std::pair<double, size_t>> session_run(manager::WorkspaceManagerClient& client, asio::io_context& ctx) {
  // Under TMPDIR when set: a disk that discards on delete takes minutes to
  // remove the 200,000 files of a round.
  std::string pattern = (fs::temp_directory_path() / "project-session-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  const fs::path root = pattern;
  project_fs::ProjectFsOptions options;
  options.root = root;
  auto pfs = project_fs::ProjectFs::create(client, options);
  project_fs::SessionInitRequest request;
  request.project_id = kProject;
  request.session_id = "s1";
  request.file_system_type = "regular";
  const auto start = Clock::now();
  auto context = run_on(ctx, [&] { return pfs->init_session(request); });
  figures.start_s = seconds_since(start);
  figures.start_peak_mib = status_mib("VmHWM");
  if (!context) {
    std::fprintf(stderr, "init failed: %s\n", context.error().to_string().c_str());
    return std::nullopt;
  }
  // The model's turn: 100 files edited at their end; main changes the first
  // line of 10 of them meanwhile (another session's work), a clean merge.
  // The store keeps what each session sends, so the edits are made to the
  // files as pulled and carry this process's mark.
  const std::string mark = std::to_string(::getpid());
  const auto edits_start = Clock::now();
  const std::string ours = "edited by the session " + mark + "\n";
  const std::string theirs_line = "first line changed in main " + mark;
  for (int k = 0; k < 100; ++k) {
    const int i = k * 997;
    const std::string rel = store_path(i);
    auto pulled = project_fs::read_beneath(context->main_dir, rel);
    if (!pulled || !pulled->has_value()) return std::nullopt;
    write_file(context->session_dir / rel, **pulled + ours);
    if (k < 10) {
      std::string theirs = **pulled;
      theirs.replace(0, theirs.find('\n'), theirs_line);
      if (!project_fs::write_main_file(context->main_dir, rel, theirs)) return std::nullopt;
    }
  }
  figures.edits_s = seconds_since(edits_start);
  const auto finalize_start = Clock::now();
  auto result = run_on(ctx, [&] { return pfs->finalize_session(*context); });
  figures.finalize_s = seconds_since(finalize_start);
  if (!result || !result->conflicts.empty()) {
    std::fprintf(stderr, "finalize failed or conflicted: %s\n",
                 result ? "conflicts" : result.error().to_string().c_str());
    return std::nullopt;
  }
  const auto merged = project_fs::read_beneath(context->main_dir, store_path(0));
  const bool ok =
      merged && merged->has_value() && (*merged)->starts_with(theirs_line + "\n") && (*merged)->ends_with(ours);
  pfs.reset();
  fs::remove_all(root);
  if (!ok) {
    std::fprintf(stderr, "main does not hold the merged edit\n");
    return std::nullopt;
  }
  return std::pair{figures.start_s + figures.edits_s + figures.finalize_s, size_t{0}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == kSessionFlag) {
    // The agent tunes its allocator first thing, before any thread exists.
    if (std::string(argv[4]) == "1") base::tune_heap();
    bench::write_to_parent(std::atoi(argv[3]), measure(argv[2], session_run));
    return 0;
  }
  // A number of rounds may be given (one, to profile), and parts of the
  // names of the allocators to run, separated by '|' (to profile one, or to
  // compare a few): "shipped|untuned".
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kRounds;
  const std::string only = argc > 2 ? argv[2] : "";
  auto chosen = [&only](const Allocator& allocator) {
    for (size_t from = 0;;) {
      const size_t bar = std::min(only.find('|', from), only.size());
      if (std::string_view(allocator.name).find(std::string_view(only).substr(from, bar - from)) !=
          std::string_view::npos) {
        return true;
      }
      if (bar == only.size()) return false;
      from = bar + 1;
    }
  };
  int address_pipe[2], wait_pipe[2];
  if (::pipe(address_pipe) != 0 || ::pipe(wait_pipe) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(address_pipe[0]);
    ::close(wait_pipe[1]);
    serve_store(address_pipe[1], wait_pipe[0]);
  }
  ::close(address_pipe[1]);
  ::close(wait_pipe[0]);
  std::string address;
  char c;
  while (::read(address_pipe[0], &c, 1) == 1 && c != '\n') address += c;
  if (address.empty()) return 1;

  const size_t n = allocators().size();
  std::vector<size_t> contenders;
  for (size_t a = 0; a < n; ++a) {
    if (!chosen(allocators()[a])) continue;
    if (!installed(allocators()[a])) {
      std::printf("skipped: %s (%s is not installed)\n", allocators()[a].name, allocators()[a].preload);
      continue;
    }
    contenders.push_back(a);
  }
  // The first session after the store started meets cold caches (the
  // store's, the disk's): one of each kind runs first and is not counted.
  {
    const Measured reference = in_child(address, reference_run);
    const Measured session = session_in_fresh_process(address, allocators()[0]);
    if (!reference.ok || !session.ok) return 1;
    std::printf("warm-up, not counted: the metadata calls alone %.2f s; a session as shipped %.2f s (start %.2f s)\n",
                reference.seconds, session.seconds, session.session.start_s);
  }
  std::vector<std::vector<double>> peaks(n), start_peaks(n), start_s(n), edits_s(n), finalize_s(n), session_s(n);
  std::vector<double> reference_peaks;
  for (int round = 0; round < rounds; ++round) {
    const Measured reference = in_child(address, reference_run);
    if (!reference.ok) return 1;
    reference_peaks.push_back(reference.peak_mib);
    std::printf("round %d: the start's metadata calls alone: peak %.0f MiB, %.2f s\n", round, reference.peak_mib,
                reference.seconds);
    // Each round starts one contender further on, so none is always first or
    // always runs right after the same one.
    for (size_t k = 0; k < contenders.size(); ++k) {
      const size_t a = contenders[(k + static_cast<size_t>(round)) % contenders.size()];
      const Measured ours = session_in_fresh_process(address, allocators()[a]);
      if (!ours.ok) {
        std::fprintf(stderr, "the session under %s failed\n", allocators()[a].name);
        return 1;
      }
      peaks[a].push_back(ours.peak_mib);
      start_peaks[a].push_back(ours.session.start_peak_mib);
      start_s[a].push_back(ours.session.start_s);
      edits_s[a].push_back(ours.session.edits_s);
      finalize_s[a].push_back(ours.session.finalize_s);
      session_s[a].push_back(ours.seconds);
      std::printf(
          "round %d, %s: session peak %.0f MiB (%.0f MiB at the end of the start, %.0f MiB before); start %.2f s, "
          "edits %.3f s, finalisation %.2f s, session %.2f s\n",
          round, allocators()[a].name, ours.peak_mib, ours.session.start_peak_mib, ours.before_mib,
          ours.session.start_s, ours.session.edits_s, ours.session.finalize_s, ours.seconds);
      std::fflush(stdout);
    }
  }
  ::close(wait_pipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::printf(
      "peak resident memory of a session of %d files, per allocator (the metadata calls alone: median %.0f MiB):\n",
      kFiles, median(reference_peaks));
  for (size_t a = 0; a < n; ++a) {
    if (peaks[a].empty()) {
      if (!installed(allocators()[a])) {
        std::printf("  %-36s skipped: %s is not installed\n", allocators()[a].name, allocators()[a].preload);
      }
      continue;
    }
    std::printf(
        "  %-36s min %4.0f MiB median %4.0f MiB max %4.0f MiB (end of the start: median %3.0f MiB); medians: start "
        "%.2f s, edits %.3f s, finalisation %.2f s, session %.2f s\n",
        allocators()[a].name, *std::min_element(peaks[a].begin(), peaks[a].end()), median(peaks[a]),
        *std::max_element(peaks[a].begin(), peaks[a].end()), median(start_peaks[a]), median(start_s[a]),
        median(edits_s[a]), median(finalize_s[a]), median(session_s[a]));
  }
  if (peaks[0].empty()) return 0;
  const double shipped_mb = median(peaks[0]) * kMbPerMib;
  std::printf("peak resident memory of the session as shipped: median %.0f MB (%.0f MiB); goal <= %.0f MB: %s\n",
              shipped_mb, median(peaks[0]), kGoalMb, shipped_mb <= kGoalMb ? "met" : "NOT met");
  // Each part as shipped against glibc's defaults (the second contender),
  // from the same interleaved rounds; the goal is the start's.
  if (!start_s[1].empty()) {
    const struct {
      const char* part;
      const std::vector<double>* times;
    } parts[] = {{"edits", edits_s.data()}, {"finalisation", finalize_s.data()}, {"whole session", session_s.data()}};
    for (const auto& [part, times] : parts) {
      std::printf("%s as shipped / glibc untuned: median %.2f (%.3f s / %.3f s)\n", part,
                  median(times[0]) / median(times[1]), median(times[0]), median(times[1]));
    }
    const double ratio = median(start_s[0]) / median(start_s[1]);
    std::printf("start as shipped / glibc untuned: median %.2f (%.2f s / %.2f s); goal <= 1: %s\n", ratio,
                median(start_s[0]), median(start_s[1]), ratio <= 1 ? "met" : "NOT met");
  }
  return 0;
}
