// Initialisation of a regular session on a project of 100,000 small store
// files (about 100 bytes each): the pull of main (one listing and 2,000
// batches of 50 with content), the session copy and its baseline. The
// reference is the same metadata calls to the test manager with as many
// requests in flight as the pull keeps, and the same files written from the
// answers (plainly, no copy and no hashing). The manager runs in a
// child process, and so does each contender, in a fresh process of its own
// (forked before anything else is set up): its peak resident memory (VmHWM)
// is then the client, the pull and the copy, and nothing an earlier round
// left behind. Rounds interleave the two; each round's figure is ours / the
// reference, and the min and median of the rounds are printed with the
// peak memory of each.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/project_store.h"
#include "bench/run_on.h"
#include "manager/client.h"
#include "project_fs/hash_map.h"
#include "project_fs/project_fs.h"
#include "runtime/task.h"
#include "tests/support/fake_file_store.h"
#include "tests/support/fake_workspace_manager.h"

namespace {
namespace fs = std::filesystem;

constexpr int kFiles = bench::kStoreFiles;
constexpr int kRounds = 3;
// Content requests in flight at once, as the pull keeps them.
constexpr size_t kRequestsInFlight = 16;
const std::string& kProject = bench::kStoreProject;

using bench::run_on;

using bench::serve_store;
using bench::store_content;
using bench::store_path;

// One content request of the reference; it owns its client copy.
using Answer = std::unique_ptr<base::Result<proto::GetProjectFilesMetadataResponse>>;
runtime::Task<Answer> content_request(manager::WorkspaceManagerClient client,
                                      proto::GetProjectFilesMetadataRequest request) {
  auto answer = co_await client.get_project_files_metadata(std::move(request));
  co_return std::make_unique<base::Result<proto::GetProjectFilesMetadataResponse>>(std::move(answer));
}

// Writes an answer's files below `root` by their paths, plainly.
void write_answer_files(const fs::path& root, const proto::GetProjectFilesMetadataResponse& answer) {
  for (const auto& f : answer.files()) {
    const fs::path p = root / f.path();
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << f.content();
  }
}

// The metadata calls a pull of the whole project makes, with as many content
// requests in flight as the pull keeps (sixteen), and the files their answers
// bring written below `root`, one answer after the other, as they come.
runtime::Task<base::Result<size_t>> metadata_calls_and_writes(manager::WorkspaceManagerClient client, fs::path root) {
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
  const auto ex = co_await asio::this_coro::executor;
  const auto batches = project_fs::batch_paths_by_size(paths, sizes);
  std::deque<runtime::JoinHandle<Answer>> in_flight;
  size_t sent = 0;
  size_t calls = 1;
  while (sent < batches.size() || !in_flight.empty()) {
    while (sent < batches.size() && in_flight.size() < kRequestsInFlight) {
      proto::GetProjectFilesMetadataRequest request;
      request.set_project_id(kProject);
      request.set_include_content(true);
      for (const auto& p : batches[sent]) request.add_paths(p);
      in_flight.push_back(runtime::spawn(ex, content_request(client, std::move(request))));
      ++sent;
    }
    auto joined = co_await in_flight.front().join();
    in_flight.pop_front();
    if (!joined.ok() || !joined.value || !*joined.value) co_return base::fail("a content request ended early");
    auto& answer = **joined.value;
    if (!answer) co_return base::fail(std::move(answer.error()));
    write_answer_files(root, *answer);
    ++calls;
  }
  co_return calls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

using Measured = bench::WorkFigures;

// Runs `work(client, ctx)` in a fresh child process and reads back what it
// measured.
template <class Work>
Measured in_child(const std::string& address, Work work) {
  auto child = [&](int fd) { bench::write_to_parent(fd, bench::measure_work(address, work)); };
  return bench::from_child<Measured>(child).value_or(Measured{});
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::optional<std::pair<double, size_t>> reference_run(manager::WorkspaceManagerClient& client, asio::io_context& ctx) {
  char pattern[] = "/tmp/project-init-reference-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const auto start = Clock::now();
  auto calls = run_on(ctx, [&] { return metadata_calls_and_writes(client, root); });
  const double took = seconds_since(start);
  fs::remove_all(root);
  if (!calls) {
    std::fprintf(stderr, "reference failed: %s\n", calls.error().to_string().c_str());
    return std::nullopt;
  }
  return std::pair{took, *calls};
}

// The initialisation, checked: the session must hold every store file.
std::optional<std::pair<double, size_t>> init_run(manager::WorkspaceManagerClient& client, asio::io_context& ctx) {
  char pattern[] = "/tmp/project-init-bench-XXXXXX";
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
  const double took = seconds_since(start);
  if (!context) {
    std::fprintf(stderr, "init failed: %s\n", context.error().to_string().c_str());
    return std::nullopt;
  }
  // The peak is read after this count and the removal, which hold little.
  size_t copied = 0;
  for (auto it = fs::recursive_directory_iterator(context->session_dir); it != fs::recursive_directory_iterator();
       ++it) {
    copied += it->is_regular_file() ? 1 : 0;
  }
  pfs.reset();
  fs::remove_all(root);
  if (copied != static_cast<size_t>(kFiles)) {
    std::fprintf(stderr, "session holds %zu files, not %d\n", copied, kFiles);
    return std::nullopt;
  }
  return std::pair{took, size_t{0}};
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

  std::vector<double> ratios, ours_s, reference_s, ours_mib, reference_mib;
  for (int round = 0; round < rounds; ++round) {
    const Measured reference = in_child(address, reference_run);
    const Measured ours = in_child(address, init_run);
    if (!reference.ok || !ours.ok) return 1;
    ratios.push_back(ours.seconds / reference.seconds);
    ours_s.push_back(ours.seconds);
    reference_s.push_back(reference.seconds);
    ours_mib.push_back(ours.peak_mib);
    reference_mib.push_back(reference.peak_mib);
    std::printf(
        "round %d: init %.2f s, peak %.0f MiB (%.0f MiB before); %zu metadata calls and writes %.2f s, peak %.0f MiB (%.2fx)\n",
        round, ours.seconds, ours.peak_mib, ours.before_mib, reference.calls, reference.seconds, reference.peak_mib,
        ours.seconds / reference.seconds);
    std::fflush(stdout);
  }
  ::close(wait_pipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::printf(
      "init of %d files / the metadata calls and writes: ratio min %.2fx median %.2fx; init min %.2f s median %.2f s; "
      "reference min %.2f s median %.2f s\n",
      kFiles, *std::min_element(ratios.begin(), ratios.end()), median(ratios),
      *std::min_element(ours_s.begin(), ours_s.end()), median(ours_s),
      *std::min_element(reference_s.begin(), reference_s.end()), median(reference_s));
  std::printf("peak resident memory of the init: max %.0f MiB median %.0f MiB (the reference: median %.0f MiB)\n",
              *std::max_element(ours_mib.begin(), ours_mib.end()), median(ours_mib), median(reference_mib));
  return 0;
}
