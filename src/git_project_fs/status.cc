/*
 * Reports how a git worktree stands: its uncommitted paths, its branch and commit, and how many
 * commits it is ahead. classify_worktree_status drives this by reading the local state, refreshing
 * the remote-tracking ref, then asking measure_ahead to try reference points in turn. The refresh
 * comes first because the count is taken against the ref it moves. Counting against the base
 * branch also consults two lists of cut commits, one kept by git in main's .git and one appended
 * by record_branch_cuts. A failed refresh or count doesn't fail the status.
 */
#include "git_project_fs/status.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "git_project_fs/git_cmd.h"
#include "git_project_fs/remote.h"
#include "project_fs/layout.h"
#include "runtime/blocking.h"
#include "telemetry/log.h"

namespace git_project_fs {
namespace {

const telemetry::Logger kLog{"git_project_fs"};

constexpr std::string_view kDefaultRemote = "origin";
constexpr std::string_view kDefaultBaseBranch = "main";

// A value of nothing but whitespace counts as absent: "  " gives the fallback, " up " gives "up".
std::string trimmed_or(const std::optional<std::string>& value, std::string_view fallback) {
  if (value) {
    const std::string_view t = base::trim(*value);
    if (!t.empty()) return std::string(t);
  }
  return std::string(fallback);
}

// A value from the host that would read as an option where git expects a
// name; such a remote or branch is never handed to git.
bool reads_as_option(std::string_view name) { return name.starts_with('-'); }

int32_t count_dirty(std::string_view porcelain) {
  int32_t count = 0;
  size_t pos = 0;
  while (pos <= porcelain.size()) {
    const size_t end = std::min(porcelain.find('\n', pos), porcelain.size());
    std::string_view line = porcelain.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!base::trim(line).empty()) ++count;
    pos = end + 1;
  }
  return count;
}

// A signed 32-bit decimal, "+" or "-" allowed; anything else reads as 0.
int32_t parse_count(std::string_view text) {
  text = base::trim(text);
  // from_chars takes a "-" but no "+", so the plus is removed by hand. Without the check after it,
  // "+-5" would read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12x" gives 0, and so does 2147483648, which is out of
  // range.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

// The count of `range` when `probe` answers and the count can be listed.
runtime::Task<std::optional<int32_t>> count_ahead(std::filesystem::path worktree, std::vector<std::string> probe,
                                                  std::string range) {
  const auto probed = co_await run_git_output(worktree, std::move(probe));
  // No value sends measure_ahead on to its next reference point, whereas a count of 0 is an answer
  // and ends the search.
  if (!probed) co_return std::nullopt;
  auto counted = co_await git_text(worktree, "rev-list", "--count", "--end-of-options", range);
  if (!counted) co_return std::nullopt;
  co_return parse_count(*counted);
}

// Takes both rev-list output and the cut files, one id per line; blank lines are dropped, order
// and duplicates kept.
std::vector<std::string> commit_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = base::trim(text.substr(pos, end - pos));
    if (!line.empty()) out.emplace_back(line);
    pos = end + 1;
  }
  return out;
}

// A file that is missing or can't be opened reads as an empty list, the same as an empty file. The
// read runs on the blocking pool, with the lambda holding its own copy of the path.
runtime::Task<std::vector<std::string>> read_commit_lines(std::filesystem::path file) {
  auto read = [file] {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return commit_lines(text);
  };
  auto lines = co_await runtime::on_blocking_pool(std::move(read));
  co_return lines;
}

// A URL git may keep in its config: no user-info left in the authority.
bool has_no_credentials(std::string_view url) {
  std::string_view rest = url.substr(std::min(url.size(), std::string_view("https://").size()));
  rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  return rest.find('@') == std::string_view::npos;
}

// The push URL is set separately because git prefers a configured one over the fetch URL when
// pushing. Each failure is logged and the caller goes on.
runtime::Task<void> point_remote_at(std::filesystem::path worktree, std::string remote, std::string url) {
  auto pointed = co_await git_text(worktree, "remote", "set-url", "--end-of-options", remote, url);
  telemetry::log_dropped(kLog, telemetry::Level::warn, "pointing the remote at its URL failed", pointed);
  auto pointed_push = co_await git_text(worktree, "remote", "set-url", "--push", "--end-of-options", remote, url);
  telemetry::log_dropped(kLog, telemetry::Level::warn, "pointing the remote push URL at its URL failed", pointed_push);
}

// Brings refs/remotes/<remote>/<branch> up to date. Only an installation-token
// URL is used: git keeps the URL without the token, which travels as a header
// of this fetch alone. Any other authenticated URL means no refresh at all.
runtime::Task<void> refresh_branch(std::filesystem::path worktree, std::string remote, std::string branch,
                                   std::optional<std::string> authenticated_clone_url) {
  std::string url;
  if (authenticated_clone_url) url = base::trim(*authenticated_clone_url);
  if (url.empty()) {
    co_await fetch_remote_branch_tip(worktree, remote, branch, std::nullopt);
    co_return;
  }
  auto auth = parse_installation_auth_url(url);
  if (!auth || !has_no_credentials(auth->clean_url)) co_return;
  // The fetch names the remote, not a URL, so the remote has to point at the clean URL before it
  // runs.
  co_await point_remote_at(worktree, remote, auth->clean_url);
  std::optional<InstallationCredential> credential(InstallationCredential{auth->token, auth->clean_url});
  co_await fetch_remote_branch_tip(worktree, remote, branch, std::move(credential));
  co_await point_remote_at(worktree, remote, auth->clean_url);
}

// Commits ahead of the first reference point that answers: the
// remote-tracking branch (`remote` empty: skipped), the upstream, then the
// base branch (`base_branch` empty: skipped).
runtime::Task<std::optional<int32_t>> measure_ahead(std::filesystem::path worktree, std::string remote,
                                                    std::string head_branch, std::string base_branch) {
  struct ReferencePoint {
    std::vector<std::string> probe;
    std::string range;
  };
  std::vector<ReferencePoint> points;
  // On a detached HEAD git prints "HEAD" as the branch name, which has no tracking ref. For branch
  // work on origin the range is "origin/work..HEAD".
  if (!remote.empty() && !head_branch.empty() && head_branch != "HEAD") {
    const std::string tracking = remote + "/" + head_branch;
    points.push_back({make_args("rev-parse", "--verify", "--end-of-options", tracking), tracking + "..HEAD"});
  }
  // This probe fails when the branch has no upstream, which leaves the base branch as the last
  // resort.
  points.push_back({make_args("rev-parse", "--abbrev-ref", "@{u}"), "@{u}..HEAD"});
  for (ReferencePoint& point : points) {
    const std::optional<int32_t> ahead = co_await count_ahead(worktree, std::move(point.probe), std::move(point.range));
    if (ahead) co_return ahead;
  }
  // The base branch is main's, whose shallow history has cut points.
  if (!base_branch.empty() && !reads_as_option(base_branch)) {
    const auto probed = co_await git_text(worktree, "rev-parse", "--verify", "--end-of-options", base_branch);
    if (probed) co_return co_await count_commits_ahead_of(worktree, std::move(base_branch));
  }
  co_return std::nullopt;
}

}  // namespace

std::filesystem::path branch_cuts_file(const std::filesystem::path& main) {
  return project_fs::layout::in_nivra(main, project_fs::layout::kBranchCuts);
}

// Git lists in .git/shallow the commits whose parents a shallow history leaves out. A full clone
// has no such file and gives an empty list.
runtime::Task<std::vector<std::string>> shallow_cut_points(std::filesystem::path main) {
  co_return co_await read_commit_lines(main / ".git" / "shallow");
}

// Appends, so a cut recorded twice appears twice; the reader only erases from a set, so that
// changes nothing. A folder or file that can't be written is passed over without an error.
runtime::Task<void> record_branch_cuts(std::filesystem::path main, std::vector<std::string> cuts) {
  if (cuts.empty()) co_return;
  auto append = [file = branch_cuts_file(main), cuts = std::move(cuts)] {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::app);
    for (const std::string& cut : cuts) out << cut << '\n';
  };
  co_await runtime::on_blocking_pool(std::move(append));
}

// Lists base..HEAD, then leaves out main's cut points. A cut hides parents, so git can list an old
// commit of main's as ahead of base. Cuts recorded for a branch still count. With commits A, B, C,
// shallow cuts C and B, and a branch cut B, only C is left out and the result is 2. An unusable
// name or a failed listing gives no value; if the common directory can't be found, every listed
// commit counts.
runtime::Task<std::optional<int32_t>> count_commits_ahead_of(std::filesystem::path worktree, std::string base) {
  base = std::string(base::trim(base));
  if (base.empty() || !is_usable_ref_name(base)) co_return std::nullopt;
  const std::string range = base + "..HEAD";
  auto listed = co_await git_text(worktree, "rev-list", "--end-of-options", range);
  if (!listed) co_return std::nullopt;
  const std::vector<std::string> commits = commit_lines(*listed);
  if (commits.empty()) co_return 0;
  // The main checkout holds the shared .git of every session worktree.
  std::set<std::string> mains_history;
  auto common = co_await git_text(worktree, "rev-parse", "--path-format=absolute", "--git-common-dir");
  if (common) {
    // The common directory of /p1/.git gives /p1, where both cut files are looked up.
    const std::filesystem::path main = std::filesystem::path(std::string(base::trim(*common))).parent_path();
    std::vector<std::string> cuts = co_await shallow_cut_points(main);
    const std::vector<std::string> branch_cuts = co_await read_commit_lines(branch_cuts_file(main));
    mains_history.insert(cuts.begin(), cuts.end());
    // Must follow the insert: a branch's cut is normally in the shallow list too, and erasing it
    // is what makes it count.
    for (const std::string& cut : branch_cuts) mains_history.erase(cut);
  }
  int64_t n = 0;
  for (const std::string& commit : commits) {
    if (!mains_history.contains(commit)) ++n;
  }
  co_return static_cast<int32_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
}

runtime::Task<void> fetch_remote_branch_tip(std::filesystem::path worktree, std::string remote, std::string branch,
                                            std::optional<InstallationCredential> auth) {
  if (branch.empty() || branch == "HEAD") co_return;
  if (!is_usable_ref_name(remote) || !is_usable_ref_name(branch)) co_return;
  // The leading "+" lets the tracking ref move even when the remote branch was rewritten and isn't
  // a fast-forward.
  const std::string refspec = "+refs/heads/" + branch + ":refs/remotes/" + remote + "/" + branch;
  const std::vector<std::string> fetch_args = make_args("fetch", "--end-of-options", remote, refspec);
  GitCommand command = git(worktree);
  if (auth && !auth->token.empty()) add_installation_auth(command, auth->token, auth->url);
  command.append(fetch_args);
  // The label is built from fetch_args alone, so nothing the credential added to the command shows
  // up in it.
  auto fetched = co_await checked(std::move(command), command_label(fetch_args));
  telemetry::log_dropped(kLog, telemetry::Level::debug, "refreshing the remote branch failed; its status may be stale",
                         fetched);
}

// Only the first two git calls can fail the whole result. A later failure leaves its field at the
// default, as when a repository without commits has no HEAD to resolve.
runtime::Task<base::Result<WorktreeStatus>> classify_worktree_status(std::filesystem::path worktree,
                                                                     WorktreeStatusOptions options) {
  CO_TRY(co_await git_text(worktree, "rev-parse", "--is-inside-work-tree"));
  // With -uall a new folder of three files counts as 3, not as one entry.
  CO_TRY_ASSIGN(auto porcelain,
                co_await git_text(worktree, "status", "--porcelain", "-uall", kStatusSkipsSubmoduleContent));

  WorktreeStatus status;
  status.dirty_count = count_dirty(porcelain);
  auto branch = co_await git_text(worktree, "rev-parse", "--abbrev-ref", "HEAD");
  if (branch) status.head_branch = std::move(*branch);
  auto head = co_await git_text(worktree, "rev-parse", "HEAD");
  if (head) status.head_commit_sha = std::move(*head);

  const std::string remote = trimmed_or(options.remote_name, kDefaultRemote);
  const std::string base_branch = trimmed_or(options.default_branch, kDefaultBaseBranch);
  const bool remote_usable = !reads_as_option(remote);

  if (remote_usable) {
    co_await refresh_branch(worktree, remote, status.head_branch, options.authenticated_clone_url);
  }
  // Empty names skip their reference point. Named first: no conditional
  // temporaries inside a co_await.
  std::string tracking_remote;
  if (remote_usable) tracking_remote = remote;
  std::string fallback_branch;
  if (options.allow_base_ahead_fallback) fallback_branch = base_branch;
  const std::optional<int32_t> ahead =
      co_await measure_ahead(worktree, std::move(tracking_remote), status.head_branch, std::move(fallback_branch));
  // Without an answer ahead_state keeps its default, so an unknown count can be told from a known
  // 0.
  if (ahead) {
    status.ahead_count = *ahead;
    status.ahead_state = AheadState::kKnown;
  }
  co_return status;
}

}  // namespace git_project_fs
