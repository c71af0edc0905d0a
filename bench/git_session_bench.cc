// A git session's start and finalisation through GitProjectFs, beside the
// same git work done plainly in the same run: a start is `git worktree add
// -b` of a new branch, a finalisation the four commands that measure a
// worktree (status, rev-parse, rev-list --count, diff --name-only). Between
// the two, the session commits one file as its jailed git would (into its
// own store where there is one). Then the start alone in a main holding
// many loose tags, beside `git worktree add -b` on that main, against its
// goal. Rounds alternate which side goes first; the first round is a
// warm-up and is left out. Has its own main.
//
// usage: git_session_bench [files=2000] [rounds=15] [tags=5000]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>

#include "bench/run_on.h"
#include "bench/scratch_dir.h"
#include "git_project_fs/fs.h"
#include "git_project_fs/git_cmd.h"
#include "runtime/task.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using git_project_fs::GitProjectFs;

// A start in a main with many loose tags, as a multiple of `git worktree add
// -b` there: what the store's build may add.
constexpr double kTaggedStartGoal = 3.0;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "set-up command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One commit of a new file, as the session's jailed git makes it: its
// worktree entry is the store's where the session has a store.
void session_commit(const fs::path& main, const fs::path& wt, const std::string& name, int round) {
  const fs::path store_entry = main / ".nivra/git-stores" / name / "worktrees" / name;
  const fs::path entry = fs::exists(store_entry) ? store_entry : main / ".git/worktrees" / name;
  std::ofstream(wt / ("new-" + std::to_string(round) + ".txt")) << "round " << round << "\n";
  sh("cd '" + wt.string() + "' && GIT_DIR='" + entry.string() +
     "' GIT_WORK_TREE=. git -c user.name=b -c user.email=b@b add -A && GIT_DIR='" + entry.string() +
     "' GIT_WORK_TREE=. git -c user.name=b -c user.email=b@b commit -qm round");
}

runtime::Task<bool> plain_finalize(fs::path wt) {
  auto status = co_await git_project_fs::git_text(wt, "status", "--porcelain");
  auto head = co_await git_project_fs::git_text(wt, "rev-parse", "HEAD");
  auto ahead = co_await git_project_fs::git_text(wt, "rev-list", "--count", "main..HEAD");
  auto diff = co_await git_project_fs::git_text(wt, "diff", "--name-only", "main...HEAD");
  co_return status&& head&& ahead&& diff;
}

// A session's worktree and store removed, as the road removes them.
runtime::Task<bool> remove_session(GitProjectFs gfs, std::string project, fs::path wt) {
  co_await gfs.remove_session_worktree(std::move(project), std::move(wt));
  co_return true;
}

// Runs `ours(r)` and `plain(r)` for rounds 0..rounds, alternating which goes
// first; round 0 is the warm-up the callers leave out.
template <typename Ours, typename Plain>
void side_by_side(int rounds, Ours ours, Plain plain) {
  for (int r = 0; r <= rounds; ++r) {
    if (r % 2 == 0) {
      ours(r);
      plain(r);
    } else {
      plain(r);
      ours(r);
    }
  }
}

// A session's start through GitProjectFs; its ms in `took` once past the
// warm-up.
git_project_fs::SessionWorktree start_ours(asio::io_context& ctx, const GitProjectFs& gfs, const std::string& project,
                                           const std::string& name, int round, std::vector<double>& took) {
  const auto t0 = Clock::now();
  auto made = bench::run_on(ctx, [&] { return gfs.init_session_worktree(project, name, "bench", std::nullopt); });
  if (!made) die("start in " + project + " failed: " + made.error().to_string());
  if (round > 0) took.push_back(ms_since(t0));
  return std::move(*made);
}

// The plain start: `git worktree add -b plain-<name>` in `main`.
void start_plain(asio::io_context& ctx, const fs::path& main, const fs::path& wt, const std::string& name, int round,
                 std::vector<double>& took) {
  const auto t0 = Clock::now();
  auto made = bench::run_on(
      ctx, [&] { return git_project_fs::git_text(main, "worktree", "add", "-q", "-b", "plain-" + name, wt.string()); });
  if (!made) die("plain start in " + main.string() + " failed: " + made.error().to_string());
  if (round > 0) took.push_back(ms_since(t0));
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const int tags = argc > 3 ? std::atoi(argv[3]) : 5000;
  const bench::ScratchDir scratch("git-session-bench");
  const fs::path& dir = scratch.path();
  const fs::path upstream = dir / "upstream";
  const fs::path main = dir / "p1";
  fs::create_directories(upstream);
  for (int i = 0; i < files; ++i) {
    const fs::path f = upstream / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(f.parent_path());
    std::ofstream(f) << "file " << i << "\n";
  }
  sh("cd '" + upstream.string() +
     "' && git init -q -b main && git add -A && git -c user.name=b -c user.email=b@b commit -qm init");
  sh("git clone -q --depth 1 file://'" + upstream.string() + "' '" + main.string() + "'");

  asio::io_context ctx;
  const GitProjectFs gfs(dir);
  std::vector<double> ours_start, plain_start, ours_final, plain_final;
  side_by_side(
      rounds,
      [&](int r) {
        const std::string name = "s" + std::to_string(r);
        const auto made = start_ours(ctx, gfs, "p1", name, r, ours_start);
        session_commit(main, made.worktree, name, r);
        const auto t1 = Clock::now();
        auto measured = bench::run_on(ctx, [&] { return gfs.finalize_session_at("p1", name, made.worktree, ""); });
        if (!measured) die("finalisation failed: " + measured.error().to_string());
        if (r > 0) ours_final.push_back(ms_since(t1));
      },
      [&](int r) {
        const std::string name = "s" + std::to_string(r);
        const fs::path wt = gfs.session_worktree_dir("p1", "plain-" + name);
        start_plain(ctx, main, wt, name, r, plain_start);
        session_commit(main, wt, "plain-" + name, r);
        const auto t1 = Clock::now();
        if (!bench::run_on(ctx, [&] { return plain_finalize(wt); })) die("plain finalisation failed");
        if (r > 0) plain_final.push_back(ms_since(t1));
      });

  // The same start in a main with many loose refs (tags, as a project that
  // tags every build has), beside `git worktree add -b` on that main. Each
  // side's worktree is removed again, untimed, so every round starts from
  // the same main.
  const fs::path tagged = dir / "p2";
  sh("git clone -q --depth 1 file://'" + upstream.string() + "' '" + tagged.string() + "'");
  sh("cd '" + tagged.string() + "' && head=$(git rev-parse HEAD) && seq 1 " + std::to_string(tags) +
     " | sed \"s|.*|create refs/tags/build-& $head|\" | git update-ref --stdin");
  long loose = 0;
  for (const auto& entry : fs::directory_iterator(tagged / ".git/refs/tags")) loose += entry.is_regular_file();
  if (loose != tags) die("expected " + std::to_string(tags) + " loose tags, found " + std::to_string(loose));
  std::vector<double> ours_tagged, plain_tagged;
  side_by_side(
      rounds,
      [&](int r) {
        const auto made = start_ours(ctx, gfs, "p2", "t" + std::to_string(r), r, ours_tagged);
        bench::run_on(ctx, [&] { return remove_session(gfs, "p2", made.worktree); });
      },
      [&](int r) {
        const std::string name = "t" + std::to_string(r);
        const fs::path wt = gfs.session_worktree_dir("p2", "plain-" + name);
        start_plain(ctx, tagged, wt, name, r, plain_tagged);
        sh("git -C '" + tagged.string() + "' worktree remove --force '" + wt.string() + "'");
      });

  std::printf("git session of %d files, %d rounds (medians; the plain git work is the reference):\n", files, rounds);
  std::printf("  start                   %7.2f ms / git worktree add -b %7.2f ms = %.2f\n", median(ours_start),
              median(plain_start), median(ours_start) / median(plain_start));
  std::printf("  finalisation            %7.2f ms / the four git commands %7.2f ms = %.2f\n", median(ours_final),
              median(plain_final), median(ours_final) / median(plain_final));
  const double tagged_ratio = median(ours_tagged) / median(plain_tagged);
  std::printf("  start, %5d loose tags %7.2f ms / git worktree add -b %7.2f ms = %.2f  goal at most %.2f: %s\n", tags,
              median(ours_tagged), median(plain_tagged), tagged_ratio, kTaggedStartGoal,
              tagged_ratio <= kTaggedStartGoal ? "met" : "MISSED");
  return 0;
}
