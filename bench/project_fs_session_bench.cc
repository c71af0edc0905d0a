// A whole regular session on a project of 100,000 small store files (about
// 100 bytes each), as a run takes it: the start (the pull of main, the
// session copy and its baseline), the model's edits (100 files changed, 10 of
// them changed in main too, so that they are merged), and the finalisation
// (merge, upload, refresh and the new baseline). Each round runs in a fresh
// process of its own, forked before anything else is set up, beside the
// reference: the same metadata calls of the start answered back to back by
// the test manager, their answers dropped. The figure is the peak resident
// memory (VmHWM) of the whole session, with the peak at the end of the start,
// and the time of each part; min and median over the rounds are printed.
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
#include <tuple>
#include <vector>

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
const std::string& kProject = bench::kStoreProject;

using bench::run_on;

using bench::serve_store;
using bench::status_mib;
using bench::store_content;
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
  double start_s = 0, finalize_s = 0;
  double start_peak_mib = 0;
};
SessionFigures figures;

// What one contender measured in its own process.
struct Measured {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;    // VmHWM at the end: the process's whole life
  double before_mib = 0;  // VmRSS once the client is made, before the work
  size_t calls = 0;
  SessionFigures session;
};

// Runs `work(client, ctx)` in a fresh child process and reads back what it
// measured; `work` times its contender itself and returns the seconds and
// the number of calls (the reference) or 0.
template <class Work>
Measured in_child(const std::string& address, Work work) {
  int result_pipe[2];
  if (::pipe(result_pipe) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(result_pipe[0]);
    Measured m;
    ::setenv("SECURE", "0", 1);
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(address, "tok", {});
    if (client) {
      asio::io_context ctx(1);
      m.before_mib = status_mib("VmRSS");
      auto done = work(*client, ctx);
      m.peak_mib = status_mib("VmHWM");
      m.ok = done.has_value();
      if (done) std::tie(m.seconds, m.calls) = *done;
      m.session = figures;
    }
    if (::write(result_pipe[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) std::_Exit(1);
    std::_Exit(0);
  }
  ::close(result_pipe[1]);
  Measured m;
  if (::read(result_pipe[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m.ok = false;
  ::close(result_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return m;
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
  char pattern[] = "/tmp/project-session-bench-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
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
  for (int k = 0; k < 100; ++k) {
    const int i = k * 997;
    const std::string rel = store_path(i);
    write_file(context->session_dir / rel, store_content(i) + "edited by the session\n");
    if (k < 10) {
      std::string theirs = store_content(i);
      theirs.replace(0, theirs.find('\n'), "first line changed in main");
      if (!project_fs::write_main_file(context->main_dir, rel, theirs)) return std::nullopt;
    }
  }
  const auto finalize_start = Clock::now();
  auto result = run_on(ctx, [&] { return pfs->finalize_session(*context); });
  figures.finalize_s = seconds_since(finalize_start);
  if (!result || !result->conflicts.empty()) {
    std::fprintf(stderr, "finalize failed or conflicted: %s\n",
                 result ? "conflicts" : result.error().to_string().c_str());
    return std::nullopt;
  }
  const auto merged = project_fs::read_beneath(context->main_dir, store_path(0));
  const bool ok = merged && merged->has_value() && (*merged)->starts_with("first line changed in main") &&
                  (*merged)->ends_with("edited by the session\n");
  pfs.reset();
  fs::remove_all(root);
  if (!ok) {
    std::fprintf(stderr, "main does not hold the merged edit\n");
    return std::nullopt;
  }
  return std::pair{figures.start_s + figures.finalize_s, size_t{0}};
}

}  // namespace

int main(int argc, char** argv) {
  // A number of rounds may be given (one, to profile).
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kRounds;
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

  std::vector<double> peaks, start_peaks, reference_peaks, start_s, finalize_s;
  for (int round = 0; round < rounds; ++round) {
    const Measured reference = in_child(address, reference_run);
    const Measured ours = in_child(address, session_run);
    if (!reference.ok || !ours.ok) return 1;
    peaks.push_back(ours.peak_mib);
    start_peaks.push_back(ours.session.start_peak_mib);
    reference_peaks.push_back(reference.peak_mib);
    start_s.push_back(ours.session.start_s);
    finalize_s.push_back(ours.session.finalize_s);
    std::printf(
        "round %d: session peak %.0f MiB (%.0f MiB at the end of the start, %.0f MiB before); start %.2f s, "
        "finalisation %.2f s; the start's metadata calls alone: peak %.0f MiB, %.2f s\n",
        round, ours.peak_mib, ours.session.start_peak_mib, ours.before_mib, ours.session.start_s,
        ours.session.finalize_s, reference.peak_mib, reference.seconds);
    std::fflush(stdout);
  }
  ::close(wait_pipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::printf(
      "peak resident memory of a session of %d files: min %.0f MiB median %.0f MiB max %.0f MiB "
      "(end of the start: median %.0f MiB; the metadata calls alone: median %.0f MiB)\n",
      kFiles, *std::min_element(peaks.begin(), peaks.end()), median(peaks),
      *std::max_element(peaks.begin(), peaks.end()), median(start_peaks), median(reference_peaks));
  std::printf("start: min %.2f s median %.2f s; finalisation: min %.2f s median %.2f s\n",
              *std::min_element(start_s.begin(), start_s.end()), median(start_s),
              *std::min_element(finalize_s.begin(), finalize_s.end()), median(finalize_s));
  return 0;
}
