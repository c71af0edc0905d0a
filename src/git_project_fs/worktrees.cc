// Clones of git projects and their session worktrees (GitProjectFs).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "base/error.h"
#include "base/file.h"
#include "base/utf8.h"
#include "git_project_fs/fs.h"
#include "git_project_fs/git_cmd.h"
#include "git_project_fs/git_lock.h"
#include "git_project_fs/path_lock.h"
#include "git_project_fs/remote.h"
#include "git_project_fs/repository_links.h"
#include "git_project_fs/session_store.h"
#include "git_project_fs/status.h"
#include "project_fs/layout.h"
#include "project_fs/rooted_files.h"
#include "runtime/blocking.h"
#include "runtime/mutex.h"
#include "telemetry/log.h"

namespace git_project_fs {
namespace {

namespace fs = std::filesystem;
const telemetry::Logger kLog{"git_project_fs"};

constexpr size_t kMaxSlugBytes = 32;
constexpr int kBranchAttempts = 20;
constexpr std::string_view kReadOnlySuffix = ".read-only";

// A plain function, so a co_await sees one prvalue awaitable (g++ 12
// mishandles temporary lists inside coroutines).
template <class... Args>
runtime::Task<base::Result<std::string>> git_auth_text(const fs::path& dir, const InstallationCredential& auth,
                                                       const Args&... args) {
  return run_git_output_auth(dir, auth, make_args(args...));
}

std::string shown(const fs::path& p) { return base::make_valid_utf8(p.native()); }

base::Result<void> io_error(const std::error_code& ec, std::string context) {
  base::Error err(ec.message());
  err.context(std::move(context));
  return base::fail(std::move(err));
}

runtime::Task<bool> path_exists(fs::path p) {
  auto probe = [p] {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
  };
  const bool present = co_await runtime::on_blocking_pool(std::move(probe));
  co_return present;
}

// Deletes `target` only when it lies strictly below `parent`. Best effort:
// what is left behind is found and replaced by the next attempt.
runtime::Task<void> remove_tree_below(fs::path target, fs::path parent) {
  auto remove = [target, parent] { return project_fs::remove_tree_below(parent, target); };
  if (auto removed = co_await runtime::on_blocking_pool(std::move(remove)); !removed) {
    kLog.warn("could not remove tree", {{"path", shown(target)}, {"error", removed.error().to_string()}});
  }
}

// A session's work into main before the agent's git reads its worktree;
// what cannot come stays in the session's store (and was warned about).
runtime::Task<void> bring_in(fs::path worktree) {
  auto brought = co_await bring_in_session_store(std::move(worktree));
  telemetry::log_dropped(kLog, telemetry::Level::warn, "bringing in the session's git store failed", brought);
}

runtime::Task<base::Result<void>> create_dirs(fs::path dir, std::string context) {
  auto make = [dir, context]() -> base::Result<void> {
    std::error_code ec;
    fs::create_directories(dir.empty() ? fs::path(".") : dir, ec);
    if (ec) return io_error(ec, context);
    return {};
  };
  auto made = co_await runtime::on_blocking_pool(std::move(make));
  co_return made;
}

runtime::Task<bool> ref_exists(fs::path main, std::string ref) {
  co_return (co_await git_text(main, "show-ref", "--verify", "--quiet", "--end-of-options", ref)).has_value();
}

// The commit a session branch is measured from: origin/<base>, else <base>,
// else main's HEAD (whose error is the result).
runtime::Task<base::Result<std::string>> resolve_base_commit_sha(fs::path main, std::string base_branch) {
  const std::string b(base::trim(base_branch));
  if (!b.empty() && is_usable_ref_name(b)) {
    const std::string remote = "origin/" + b;
    if (auto found = co_await git_text(main, "rev-parse", "--verify", "--quiet", remote)) {
      co_return std::string(base::trim(*found));
    }
    if (auto found = co_await git_text(main, "rev-parse", "--verify", "--quiet", b)) {
      co_return std::string(base::trim(*found));
    }
  }
  CO_TRY_ASSIGN(auto head, co_await git_text(main, "rev-parse", "HEAD"));
  co_return std::string(base::trim(head));
}

// What a worktree directory holds, as far as deleting it goes.
enum class WorktreeContent { kEmpty, kNoGitEntry, kCheckout };

base::Result<WorktreeContent> worktree_content(const fs::path& worktree) {
  std::error_code ec;
  fs::directory_iterator it(worktree, ec);
  if (ec) TRY(io_error(ec, "read dir '" + shown(worktree) + "'"));
  if (it == fs::directory_iterator()) return WorktreeContent::kEmpty;
  struct ::stat st {};
  if (::lstat((worktree / ".git").c_str(), &st) == 0) return WorktreeContent::kCheckout;
  if (errno != ENOENT) {
    const std::error_code stat_error(errno, std::generic_category());
    TRY(io_error(stat_error, "stat '" + shown(worktree / ".git") + "'"));
  }
  return WorktreeContent::kNoGitEntry;
}

// A worktree with uncommitted work is never deleted: its changes would be
// lost. Whether it has any only git can tell, so a git that fails here (it
// cannot start, runs out of time, or finds no state for the worktree under
// .git/worktrees) never counts as clean: only an empty directory or one
// without a .git entry, which hold no checkout, go without git's word. One
// whose repository links were changed may hold work too (another session's
// command can change them), so it stays, and the refusal says why.
runtime::Task<base::Result<void>> remove_unless_dirty(fs::path worktree, fs::path parent) {
  const std::string refused = "session worktree at '" + shown(worktree) + "' cannot be replaced";
  auto check = [worktree] { return check_repository_links(worktree); };
  if (auto links = co_await runtime::on_blocking_pool(std::move(check)); !links) {
    base::Error err = std::move(links.error());
    err.context(refused);
    co_return base::fail(std::move(err));
  }
  auto look = [worktree] { return worktree_content(worktree); };
  auto content = co_await runtime::on_blocking_pool(std::move(look));
  if (!content) co_return base::fail(std::move(content.error()).context(refused));
  // The session's work first, whatever the directory holds: its store may
  // hold commits main lacks, and its index counts for the status.
  co_await bring_in(worktree);
  if (*content != WorktreeContent::kEmpty) {
    auto porcelain = co_await git_text(worktree, "status", "--porcelain", kStatusSkipsSubmoduleContent);
    if (porcelain && !base::trim(*porcelain).empty()) {
      co_return base::fail("session worktree at '" + shown(worktree) +
                           "' has uncommitted changes and cannot be replaced; commit or move them, then retry");
    }
    if (!porcelain && *content == WorktreeContent::kCheckout) {
      base::Error err = std::move(porcelain.error());
      err.context(refused + ": git could not tell whether it has uncommitted changes");
      co_return base::fail(std::move(err));
    }
  }
  co_await remove_tree_below(worktree, parent);
  co_await retire_session_store(worktree);
  co_return base::Result<void>();
}

std::string branch_or_main(std::string_view branch) {
  const std::string_view t = base::trim(branch);
  return t.empty() ? std::string("main") : std::string(t);
}

// A branch name from outside that git may be handed: not an option, and a
// valid branch name by git's own rules.
runtime::Task<base::Result<void>> check_branch_name(std::string branch) {
  if (!is_usable_ref_name(branch)) co_return base::fail("invalid branch name '" + branch + "'");
  auto checked = co_await git_text(fs::path("/"), "check-ref-format", "--branch", branch);
  if (!checked) co_return base::fail("invalid branch name '" + branch + "'");
  co_return base::Result<void>();
}

runtime::Task<void> set_clean_remote(fs::path main, std::string url) {
  auto reset = co_await git_text(main, "remote", "set-url", "--end-of-options", "origin", url);
  telemetry::log_dropped(kLog, telemetry::Level::warn, "resetting the remote URL failed; it may still hold credentials",
                         reset);
  auto reset_push = co_await git_text(main, "remote", "set-url", "--push", "--end-of-options", "origin", url);
  telemetry::log_dropped(kLog, telemetry::Level::warn,
                         "resetting the remote push URL failed; it may still hold credentials", reset_push);
}

// The session tag: the first 8 bytes of the id without '-', cut back to a
// whole character.
std::string session_tag(std::string_view session_id) {
  std::string tag;
  for (char c : base::trim(session_id)) {
    if (c != '-') tag += c;
  }
  return std::string(base::truncate_utf8(tag, 8));
}

size_t count_lines(std::string_view text) {
  size_t n = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    if (!base::trim(text.substr(pos, end - pos)).empty()) ++n;
    pos = end + 1;
  }
  return n;
}

// The parents named in a commit's own text, which a cut hides from git.
runtime::Task<std::vector<std::string>> recorded_parents(fs::path main, std::string commit) {
  std::vector<std::string> parents;
  auto text = co_await git_text(main, "cat-file", "commit", commit);
  if (!text) co_return parents;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    if (line.empty()) break;  // the headers end at the first blank line
    if (line.starts_with("parent ")) parents.emplace_back(base::trim(line.substr(7)));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  co_return parents;
}

// Rewrites .git/shallow without `joined`, through git's own lock file, so a
// cut whose parents the clone holds links up again. A held lock leaves the
// file as it is.
runtime::Task<void> drop_cut_points(fs::path main, std::vector<std::string> joined) {
  if (joined.empty()) co_return;
  std::vector<std::string> cuts = co_await shallow_cut_points(main);
  std::erase_if(
      cuts, [&joined](const std::string& cut) { return std::find(joined.begin(), joined.end(), cut) != joined.end(); });
  auto write = [git = main / ".git", cuts = std::move(cuts)] {
    base::UniqueFd dir(::open(git.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return;
    std::string text;
    for (const std::string& cut : cuts) text += cut + "\n";
    // No cut left: the clone is whole, and git keeps no shallow file.
    std::optional<std::string_view> bytes;
    if (!cuts.empty()) bytes = text;
    auto written = write_through_git_lock(dir.get(), "shallow", bytes);
    telemetry::log_dropped(kLog, telemetry::Level::warn, "rewriting the clone's shallow file failed", written);
  };
  co_await runtime::on_blocking_pool(std::move(write));
}

// Fetches `refspec` into main with `auth` (none: git's own config). In a
// shallow clone a plain fetch brings all of the branch's history that the
// clone lacks, main's older history included, which would then read as the
// branch's own commits. So the branch comes without what main's branch
// holds: where its first own commits start from a commit the clone has, they
// link up to it; where they start from main's history beyond the cut they
// become cut points, recorded as the branch's. A branch wholly in main's
// history comes as its tip alone, a cut of main's. Under the clone lock, so
// a pull's new cut is never taken for the branch's.
runtime::Task<void> fetch_branch_into(fs::path main, std::optional<InstallationCredential> auth, std::string refspec) {
  // Named lists: no temporaries inside a co_await (g++ 12).
  auto fetch = [&main, &auth](const std::vector<std::string>& args) {
    return auth ? run_git_output_auth(main, *auth, args) : run_git_output(main, args);
  };
  auto lock = path_lock(main);
  auto guard = co_await lock->lock();
  auto shallow = co_await git_text(main, "rev-parse", "--is-shallow-repository");
  auto mains_branch = co_await git_text(main, "symbolic-ref", "--short", "HEAD");
  const std::string branch = mains_branch ? std::string(base::trim(*mains_branch)) : std::string();
  if (!shallow || base::trim(*shallow) != "true" || branch.empty() || !is_usable_ref_name(branch)) {
    const std::vector<std::string> plain = make_args("fetch", "--end-of-options", "origin", refspec);
    auto fetched = co_await fetch(plain);
    telemetry::log_dropped(kLog, telemetry::Level::warn, "fetching the branch failed; going on without it", fetched);
    co_return;
  }
  const std::vector<std::string> before = co_await shallow_cut_points(main);
  const std::vector<std::string> bounded_args =
      make_args("fetch", "--shallow-exclude=" + branch, "--end-of-options", "origin", refspec);
  auto bounded = co_await fetch(bounded_args);
  if (!bounded) {
    const std::vector<std::string> tip_args = make_args("fetch", "--depth", "1", "--end-of-options", "origin", refspec);
    auto fetched = co_await fetch(tip_args);
    telemetry::log_dropped(kLog, telemetry::Level::warn, "fetching the branch tip failed; going on without it",
                           fetched);
    co_return;
  }
  std::vector<std::string> made = co_await shallow_cut_points(main);
  std::erase_if(
      made, [&before](const std::string& cut) { return std::find(before.begin(), before.end(), cut) != before.end(); });
  std::vector<std::string> joined;
  std::vector<std::string> own;
  for (const std::string& cut : made) {
    const std::vector<std::string> parents = co_await recorded_parents(main, cut);
    bool held = !parents.empty();
    for (const std::string& parent : parents) {
      const std::string object = parent + "^{commit}";
      if (held) held = (co_await git_text(main, "cat-file", "-e", "--end-of-options", object)).has_value();
    }
    (held ? joined : own).push_back(cut);
  }
  co_await drop_cut_points(main, std::move(joined));
  co_await record_branch_cuts(main, std::move(own));
}

// Why moving main's checkout to the fetched tip would lose or change
// something of the user's, or "" when it would not: only a checkout on the
// default branch without changes to tracked files, whose branch holds no
// commit the remote did not have, moves. (What git itself refuses to
// overwrite, a file of the user's in the fetched tree's way, the checkout
// finds.)
runtime::Task<std::string> why_main_checkout_stays(fs::path main, std::string branch, std::string tracked_before) {
  auto head = co_await git_text(main, "symbolic-ref", "--quiet", "HEAD");
  const std::string on = head ? std::string(base::trim(*head)) : std::string();
  if (on.empty()) co_return "HEAD is detached";
  if (on != "refs/heads/" + branch) co_return "HEAD is on " + on;
  const std::string local = co_await commit_of(git(main), "refs/heads/" + branch);
  // The remote had the branch's tip when the remote-tracking branch ever held
  // it: its reflog names each value it took, and the one it had before the
  // oldest entry. A pull that left the checkout where it was moved that
  // branch on all the same, and a shallow clone's history no longer leads
  // from the newer tip to the older, so main would otherwise never follow
  // again.
  if (!local.empty() && local != tracked_before) {
    const std::string tracking = "refs/remotes/origin/" + branch;
    auto held = co_await git_text(main, "log", "--walk-reflogs", "--format=%H", tracking, "--");
    size_t entries = 0;
    bool had = false;
    for (std::string_view rest = held ? std::string_view(*held) : std::string_view(); !rest.empty();) {
      const size_t end = std::min(rest.find('\n'), rest.size());
      had = had || base::trim(rest.substr(0, end)) == local;
      ++entries;
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    if (!had && entries > 0) {
      had = co_await commit_of(git(main), tracking + "@{" + std::to_string(entries) + "}") == local;
    }
    if (!had) co_return "the branch has commits the remote did not have";
  }
  auto changes = co_await git_text(main, "status", "--porcelain", "--untracked-files=no", kStatusSkipsSubmoduleContent);
  if (!changes) co_return "its status is unreadable";
  if (!base::trim(*changes).empty()) co_return "it has uncommitted changes";
  co_return std::string();
}

runtime::Task<base::Result<void>> pull_latest(fs::path main, std::optional<InstallationCredential> credential,
                                              std::string branch) {
  if (auto ok = co_await ensure_main_git_repo(main); !ok) co_return ok;
  if (!credential) co_return base::fail("authenticated clone URL with installation token is required for pull");
  const InstallationCredential& auth = *credential;
  CO_TRY(co_await git_text(main, "remote", "set-url", "--end-of-options", "origin", auth.url));
  auto set_push = co_await git_text(main, "remote", "set-url", "--push", "--end-of-options", "origin", auth.url);
  telemetry::log_dropped(kLog, telemetry::Level::warn, "setting the remote push URL failed", set_push);
  base::Result<void> outcome;
  const std::string tracked_before = co_await commit_of(git(main), "refs/remotes/origin/" + branch);
  auto fetched = co_await git_auth_text(main, auth, "fetch", "--depth", "1", "--end-of-options", "origin", branch);
  if (!fetched) {
    outcome = base::fail(std::move(fetched.error()));
  } else if (auto keep = co_await why_main_checkout_stays(main, branch, tracked_before); !keep.empty()) {
    // The user's checkout is theirs: moved only where that loses nothing.
    kLog.warn("main checkout left as it is; it does not follow the default branch",
              {{"branch", branch}, {"reason", keep}});
  } else {
    // Never forced: git refuses to write over a file of the user's that the
    // fetched tree puts in its place (untracked, or ignored), and then leaves
    // the branch and the checkout as they were.
    auto moved = co_await git_text(main, "checkout", "--no-overwrite-ignore", "-B", branch, "FETCH_HEAD");
    if (!moved) {
      base::Error err = std::move(moved.error());
      err.context("main checkout left as it is");
      outcome = base::fail(std::move(err));
    }
  }
  co_await set_clean_remote(main, auth.url);
  co_return outcome;
}

// What may be deleted before a fresh clone: a directory without .git that
// holds nothing but our own state directory.
runtime::Task<base::Result<void>> clear_for_clone(fs::path main) {
  auto check = [main]() -> base::Result<void> {
    std::error_code ec;
    const bool present = fs::exists(main, ec);
    if (ec) return io_error(ec, "check main directory '" + shown(main) + "'");
    if (!present) return {};
    const bool has_git = fs::exists(main / ".git", ec);
    if (ec || has_git) {
      return base::fail("git project main at '" + shown(main) +
                        "' has a .git that git cannot use; move it aside or re-open the project to re-clone");
    }
    auto visible = project_fs::count_visible_dir_entries(main);
    if (!visible || *visible > 0) {
      return base::fail("git project main at '" + shown(main) +
                        "' holds files but is not a git repository; move them aside or re-open the project to "
                        "re-clone");
    }
    fs::remove_all(main, ec);
    if (ec) return io_error(ec, "remove main directory '" + shown(main) + "'");
    return {};
  };
  auto checked = co_await runtime::on_blocking_pool(std::move(check));
  co_return checked;
}

runtime::Task<base::Result<void>> provision_clone(fs::path root, fs::path main, std::string project_id,
                                                  InstallationCredential auth, std::string branch) {
  if (co_await is_git_repo(main)) {
    kLog.info("git project already cloned", {{"project_id", project_id}});
    co_return base::Result<void>();
  }
  if (auto cleared = co_await clear_for_clone(main); !cleared) co_return cleared;
  const fs::path parent = main.parent_path();
  const std::string parent_context = "create workspace parent";
  if (auto made = co_await create_dirs(parent, parent_context); !made) co_return made;
  const std::string dest = shown(main);
  auto first = co_await git_auth_text(root, auth, "clone", "--depth", "1", "--branch", branch, "--end-of-options",
                                      auth.url, dest);
  if (!first) {
    co_await remove_tree_below(main, root);
    auto second = co_await git_auth_text(root, auth, "clone", "--depth", "1", "--end-of-options", auth.url, dest);
    if (!second) {
      co_await remove_tree_below(main, root);
      base::Error err = std::move(second.error());
      err.context("git clone failed");
      co_return base::fail(std::move(err));
    }
  }
  if (!co_await is_git_repo(main)) {
    co_await remove_tree_below(main, root);
    co_return base::fail("clone finished but .git is missing");
  }
  co_await set_clean_remote(main, auth.url);
  auto excluded = co_await ensure_nivra_git_exclude(main);
  telemetry::log_dropped(kLog, telemetry::Level::warn, "adding .nivra to the git exclude file failed", excluded);
  kLog.info("git project cloned", {{"project_id", project_id}, {"branch", branch}});
  co_return base::Result<void>();
}

// Brings the remote branch in, with the clone URL's credential when it
// carries one (the remote's own URL reset to the clean one first), plainly
// without a URL. No leading "+", so a fetch that is not a fast-forward fails
// (and is ignored).
runtime::Task<void> fetch_remote_branch(fs::path main, std::string branch,
                                        std::optional<std::string> authenticated_clone_url) {
  const std::string refspec = "refs/heads/" + branch + ":refs/remotes/origin/" + branch;
  const std::string url(base::trim(authenticated_clone_url.value_or("")));
  std::optional<InstallationCredential> auth;
  bool fetch = url.empty();
  if (!url.empty()) {
    if (auto parsed = parse_installation_auth_url(url)) {
      auto reset = co_await git_text(main, "remote", "set-url", "--end-of-options", "origin", parsed->clean_url);
      telemetry::log_dropped(kLog, telemetry::Level::warn,
                             "resetting the remote URL failed; it may still hold credentials", reset);
      auth = InstallationCredential{parsed->token, parsed->clean_url};
      fetch = true;
    }
  }
  if (fetch) co_await fetch_branch_into(main, auth, refspec);
}

// The local branch where the remote has it: moved there only by a
// fast-forward, made (tracking it) when only the remote has it. A branch
// neither has fails.
runtime::Task<base::Result<void>> bring_local_branch_to_remote(fs::path main, std::string branch,
                                                               std::string project_id, std::string session_id) {
  const std::string local_ref = "refs/heads/" + branch;
  const std::string remote_ref = "refs/remotes/origin/" + branch;
  const bool remote = co_await ref_exists(main, remote_ref);
  const bool local = co_await ref_exists(main, local_ref);
  if (local && remote) {
    // Only a fast-forward: a local branch with commits the remote lacks
    // holds someone's work, which a forced move would drop.
    auto behind = co_await git_text(main, "merge-base", "--is-ancestor", local_ref, remote_ref);
    if (behind) {
      auto moved = co_await git_text(main, "branch", "-f", "--end-of-options", branch, remote_ref);
      if (!moved) {
        base::Error err = std::move(moved.error());
        err.context("reset local branch '" + branch + "' to origin/" + branch);
        co_return base::fail(std::move(err));
      }
    } else {
      kLog.warn("local branch has commits its remote lacks; keeping the local branch",
                {{"project_id", project_id}, {"session_id", session_id}, {"branch", branch}});
    }
  } else if (remote) {
    auto tracked = co_await git_text(main, "branch", "--track", "--end-of-options", branch, remote_ref);
    if (!tracked) {
      const std::string first = tracked.error().to_string();
      auto plain = co_await git_text(main, "branch", "--end-of-options", branch, remote_ref);
      if (!plain) {
        base::Error err = std::move(plain.error());
        err.context("create local branch '" + branch + "' from origin/" + branch + ": " + first);
        co_return base::fail(std::move(err));
      }
    }
  } else if (!local) {
    co_return base::fail("branch '" + branch + "' not found on origin or locally");
  }
  co_return base::Result<void>{};
}

// The session's worktree on the branch, checked ready.
runtime::Task<base::Result<void>> add_worktree_on_branch(fs::path main, fs::path wt, std::string branch,
                                                         std::string session_id) {
  const std::string wt_text = shown(wt);
  auto added = co_await git_text(main, "worktree", "add", "--end-of-options", wt_text, branch);
  if (!added) {
    if (base::to_lower(added.error().to_string()).find("already checked out") != std::string::npos) {
      co_return base::fail("branch '" + branch + "' is already checked out in another worktree");
    }
    base::Error err = std::move(added.error());
    err.context("git worktree add failed for branch '" + branch + "' session '" + session_id + "'");
    co_return base::fail(std::move(err));
  }
  if (auto ready = co_await assert_worktree_ready(wt); !ready) {
    base::Error err = std::move(ready.error());
    err.context("session worktree not ready after checkout at '" + wt_text + "' (main '" + shown(main) + "')");
    co_return base::fail(std::move(err));
  }
  co_return base::Result<void>{};
}

}  // namespace

std::string sanitize_branch_slug(std::string_view text) {
  const std::string lower = base::to_lower(base::make_valid_utf8(text));
  std::string out;
  for (unsigned char c : lower) {
    if (out.size() >= kMaxSlugBytes) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (c == ' ' || c == '-' || c == '/' || c == '_') {
      if (!out.empty() && out.back() != '-') out += '-';
    }
    // Every other byte (punctuation, each byte of a non-ASCII character) is dropped.
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? std::string("work") : out;
}

std::string session_branch_name_with_slug(std::string_view session_id, std::string_view slug_source) {
  std::string tag = session_tag(session_id);
  if (tag.empty()) tag = "session";
  return "nivra/" + sanitize_branch_slug(slug_source) + "-" + tag;
}

fs::path GitProjectFs::read_only_worktree_dir(std::string_view project_id, std::string_view session_id) const {
  return project_fs::layout::worktrees_dir(project_main_dir(project_id)) /
         (std::string(base::trim(session_id)) + std::string(kReadOnlySuffix));
}

runtime::Task<base::Result<void>> GitProjectFs::ensure_clone(std::string project_id, std::string clone_url,
                                                             std::string default_branch) const {
  if (base::trim(project_id).empty() || base::trim(clone_url).empty()) {
    co_return base::fail("project_id and clone_url are required");
  }
  std::optional<InstallationCredential> credential;
  if (auto parsed = parse_installation_auth_url(clone_url)) {
    credential = InstallationCredential{std::move(parsed->token), std::move(parsed->clean_url)};
  }
  co_return co_await ensure_clone_at(std::move(project_id), std::move(credential), std::move(default_branch));
}

runtime::Task<base::Result<void>> GitProjectFs::ensure_clone_with(std::string project_id, InstallationCredential auth,
                                                                  std::string default_branch) const {
  if (base::trim(auth.url).empty()) co_return base::fail("project_id and clone_url are required");
  co_return co_await ensure_clone_at(std::move(project_id), std::move(auth), std::move(default_branch));
}

runtime::Task<base::Result<void>> GitProjectFs::ensure_clone_at(std::string project_id,
                                                                std::optional<InstallationCredential> credential,
                                                                std::string default_branch) const {
  project_id = std::string(base::trim(project_id));
  if (!base::is_plain_segment(project_id)) {
    co_return base::fail("project_id and clone_url are required");
  }
  if (credential) credential->url = std::string(base::trim(credential->url));
  const fs::path main = project_main_dir(project_id);
  const std::string branch = branch_or_main(default_branch);
  if (auto named = co_await check_branch_name(branch); !named) co_return named;
  auto lock = path_lock(main);
  auto guard = co_await lock->lock();
  if (co_await is_git_repo(main)) {
    auto excluded = co_await ensure_nivra_git_exclude(main);
    telemetry::log_dropped(kLog, telemetry::Level::warn, "adding .nivra to the git exclude file failed", excluded);
    auto pulled = co_await pull_latest(main, std::move(credential), branch);
    if (!pulled) {
      kLog.warn("git pull on ensure_clone failed; continuing with existing clone",
                {{"project_id", project_id}, {"error", pulled.error().to_string()}});
    }
    co_return base::Result<void>();
  }
  if (!credential) co_return base::fail("authenticated clone URL with installation token is required");
  co_return co_await provision_clone(root_, main, project_id, std::move(*credential), branch);
}

runtime::Task<base::Result<SessionWorktree>> GitProjectFs::init_read_only_worktree(std::string project_id,
                                                                                   std::string session_id) const {
  if (!base::is_plain_segment(base::trim(project_id)) || !base::is_plain_segment(base::trim(session_id))) {
    co_return base::fail("project_id and session_id are required");
  }
  const fs::path main = project_main_dir(project_id);
  const fs::path wt = read_only_worktree_dir(project_id, session_id);
  const fs::path worktrees = project_fs::layout::worktrees_dir(main);
  const std::string dirs_context = "create worktrees dir";
  CO_TRY(co_await ensure_main_git_repo(main));
  auto excluded = co_await ensure_nivra_git_exclude(main);
  telemetry::log_dropped(kLog, telemetry::Level::warn, "adding .nivra to the git exclude file failed", excluded);
  if (co_await path_exists(wt)) {
    CO_TRY(co_await remove_unless_dirty(wt, worktrees));
  }
  auto pruned = co_await git_text(main, "worktree", "prune");
  telemetry::log_dropped(kLog, telemetry::Level::debug, "git worktree prune failed; going on", pruned);
  CO_TRY(co_await create_dirs(worktrees, dirs_context));
  const std::string wt_text = shown(wt);
  auto added = co_await git_text(main, "worktree", "add", "--detach", "--end-of-options", wt_text, "HEAD");
  if (!added) {
    base::Error err = std::move(added.error());
    err.context("git worktree add --detach for read-only session '" + session_id + "'");
    co_return base::fail(std::move(err));
  }
  CO_TRY(co_await assert_worktree_ready(wt));
  CO_TRY_ASSIGN(auto head, co_await git_text(main, "rev-parse", "HEAD"));
  co_return SessionWorktree{wt, "", std::string(base::trim(head))};
}

runtime::Task<base::Result<SessionWorktree>> GitProjectFs::init_session_worktree(
    std::string project_id, std::string session_id, std::optional<std::string> slug_source,
    std::optional<std::string> preferred_branch) const {
  project_id = std::string(base::trim(project_id));
  session_id = std::string(base::trim(session_id));
  // An empty id would name the worktrees directory itself.
  if (!base::is_plain_segment(project_id) || !base::is_plain_segment(session_id)) {
    co_return base::fail("project_id and session_id are required");
  }
  const fs::path main = project_main_dir(project_id);
  const fs::path wt = session_worktree_dir(project_id, session_id);
  const fs::path worktrees = project_fs::layout::worktrees_dir(main);
  const std::string dirs_context = "create worktrees dir";
  std::string base_name;
  if (preferred_branch && !base::trim(*preferred_branch).empty()) {
    base_name = std::string(base::trim(*preferred_branch));
    CO_TRY(co_await check_branch_name(base_name));
  } else {
    base_name = session_branch_name_with_slug(session_id, slug_source.value_or("work"));
  }

  CO_TRY(co_await ensure_main_git_repo(main));
  auto excluded = co_await ensure_nivra_git_exclude(main);
  telemetry::log_dropped(kLog, telemetry::Level::warn, "adding .nivra to the git exclude file failed", excluded);
  if (co_await path_exists(wt)) {
    co_await bring_in(wt);
    if (co_await assert_worktree_ready(wt)) {
      auto branch = co_await git_text(wt, "rev-parse", "--abbrev-ref", "HEAD");
      CO_TRY_ASSIGN(auto head, co_await git_text(main, "rev-parse", "HEAD"));
      CO_TRY(co_await prepare_session_store(wt));
      co_return SessionWorktree{wt, branch ? std::string(base::trim(*branch)) : base_name,
                                std::string(base::trim(head))};
    }
    kLog.warn("stale or empty session worktree path; removing and recreating",
              {{"project_id", project_id}, {"session_id", session_id}, {"worktree", shown(wt)}});
    CO_TRY(co_await remove_unless_dirty(wt, worktrees));
  }
  auto pruned = co_await git_text(main, "worktree", "prune");
  telemetry::log_dropped(kLog, telemetry::Level::debug, "git worktree prune failed; going on", pruned);
  CO_TRY(co_await create_dirs(worktrees, dirs_context));

  std::string branch;
  for (int i = 0; i < kBranchAttempts && branch.empty(); ++i) {
    std::string candidate = i == 0 ? base_name : base_name + "-" + std::to_string(i);
    const std::string ref = "refs/heads/" + candidate;
    if (!co_await ref_exists(main, ref)) branch = std::move(candidate);
  }
  if (branch.empty()) branch = base_name + "-" + session_tag(session_id);

  const std::string wt_text = shown(wt);
  const std::string branch_ref = "refs/heads/" + branch;
  const bool existed = co_await ref_exists(main, branch_ref);
  base::Result<std::string> added;
  if (existed) {
    added = co_await git_text(main, "worktree", "add", "--end-of-options", wt_text, branch);
  } else {
    added = co_await git_text(main, "worktree", "add", "-b", branch, "--end-of-options", wt_text);
  }
  if (!added) {
    const std::string first = added.error().to_string();
    co_await remove_tree_below(wt, worktrees);
    auto repruned = co_await git_text(main, "worktree", "prune");
    telemetry::log_dropped(kLog, telemetry::Level::debug, "git worktree prune failed; going on", repruned);
    // Only a branch this call made may go: an existing one holds someone's work.
    if (!existed) {
      if (co_await ref_exists(main, branch_ref)) {
        auto deleted = co_await git_text(main, "branch", "-D", "--end-of-options", branch);
        telemetry::log_dropped(kLog, telemetry::Level::debug, "deleting the branch made for the worktree failed",
                               deleted);
      }
      added = co_await git_text(main, "worktree", "add", "-b", branch, "--end-of-options", wt_text);
    }
    if (!added) {
      base::Error err = std::move(added.error());
      err.context("git worktree add failed for session '" + session_id + "' in main '" + shown(main) + "': " + first);
      co_return base::fail(std::move(err));
    }
  }
  if (auto ready = co_await assert_worktree_ready(wt); !ready) {
    base::Error err = std::move(ready.error());
    err.context("session worktree not ready after create at '" + wt_text + "' (main '" + shown(main) + "')");
    co_return base::fail(std::move(err));
  }
  CO_TRY_ASSIGN(auto head, co_await git_text(main, "rev-parse", "HEAD"));
  CO_TRY(co_await prepare_session_store(wt));
  co_return SessionWorktree{wt, branch, std::string(base::trim(head))};
}

runtime::Task<base::Result<SessionWorktree>> GitProjectFs::init_session_worktree_from_ref(
    std::string project_id, std::string session_id, std::string branch, std::string base_branch,
    std::optional<std::string> authenticated_clone_url) const {
  project_id = std::string(base::trim(project_id));
  session_id = std::string(base::trim(session_id));
  const std::string b(base::trim(branch));
  if (project_id.empty() || session_id.empty() || b.empty()) {
    co_return base::fail("project_id, session_id, and branch are required for checkout");
  }
  if (!base::is_plain_segment(project_id) || !base::is_plain_segment(session_id)) {
    co_return base::fail("project_id, session_id, and branch are required for checkout");
  }
  CO_TRY(co_await check_branch_name(b));
  const fs::path main = project_main_dir(project_id);
  const fs::path wt = session_worktree_dir(project_id, session_id);
  const fs::path worktrees = project_fs::layout::worktrees_dir(main);
  const std::string dirs_context = "create worktrees dir";

  CO_TRY(co_await ensure_main_git_repo(main));
  auto excluded = co_await ensure_nivra_git_exclude(main);
  telemetry::log_dropped(kLog, telemetry::Level::warn, "adding .nivra to the git exclude file failed", excluded);
  if (co_await path_exists(wt)) {
    co_await bring_in(wt);
    if (co_await assert_worktree_ready(wt)) {
      auto current = co_await git_text(wt, "rev-parse", "--abbrev-ref", "HEAD");
      CO_TRY_ASSIGN(auto base, co_await resolve_base_commit_sha(main, base_branch));
      auto head = co_await git_text(wt, "rev-parse", "HEAD");
      CO_TRY(co_await prepare_session_store(wt));
      co_return SessionWorktree{wt, current ? std::string(base::trim(*current)) : b, std::move(base),
                                head ? std::string(base::trim(*head)) : std::string()};
    }
    CO_TRY(co_await remove_unless_dirty(wt, worktrees));
  }
  auto pruned = co_await git_text(main, "worktree", "prune");
  telemetry::log_dropped(kLog, telemetry::Level::debug, "git worktree prune failed; going on", pruned);
  CO_TRY(co_await create_dirs(worktrees, dirs_context));

  co_await fetch_remote_branch(main, b, std::move(authenticated_clone_url));
  CO_TRY(co_await bring_local_branch_to_remote(main, b, project_id, session_id));
  CO_TRY(co_await add_worktree_on_branch(main, wt, b, session_id));
  CO_TRY_ASSIGN(auto base, co_await resolve_base_commit_sha(main, base_branch));
  auto head = co_await git_text(wt, "rev-parse", "HEAD");
  CO_TRY(co_await prepare_session_store(wt));
  co_return SessionWorktree{wt, b, std::move(base), head ? std::string(base::trim(*head)) : std::string()};
}

runtime::Task<base::Result<SessionWorktree>> GitProjectFs::attach_session_worktree(
    std::string project_id, std::string session_id, std::string reuse_session_id,
    std::optional<std::string> preferred_branch, std::optional<std::string> clone_url) const {
  project_id = std::string(base::trim(project_id));
  session_id = std::string(base::trim(session_id));
  reuse_session_id = std::string(base::trim(reuse_session_id));
  if (!base::is_plain_segment(project_id) || !base::is_plain_segment(session_id) ||
      !base::is_plain_segment(reuse_session_id)) {
    co_return base::fail("project_id, session_id, and reuse_session_id are required");
  }
  const fs::path main = project_main_dir(project_id);
  CO_TRY(co_await ensure_main_git_repo(main));
  auto excluded = co_await ensure_nivra_git_exclude(main);
  telemetry::log_dropped(kLog, telemetry::Level::warn, "adding .nivra to the git exclude file failed", excluded);
  const fs::path wt = session_worktree_dir(project_id, reuse_session_id);
  const fs::path worktrees = project_fs::layout::worktrees_dir(main);
  co_await bring_in(wt);
  if (co_await assert_worktree_ready(wt)) {
    auto branch = co_await git_text(wt, "rev-parse", "--abbrev-ref", "HEAD");
    CO_TRY_ASSIGN(auto head, co_await git_text(wt, "rev-parse", "HEAD"));
    CO_TRY(co_await prepare_session_store(wt));
    co_return SessionWorktree{
        wt, branch ? std::string(base::trim(*branch)) : session_branch_name_with_slug(reuse_session_id, "work"),
        std::string(base::trim(head))};
  }
  const std::string preferred(base::trim(preferred_branch.value_or("")));
  kLog.warn("reuse worktree missing or not ready; recreating", {{"project_id", project_id},
                                                                {"session_id", session_id},
                                                                {"reuse_session_id", reuse_session_id},
                                                                {"worktree", shown(wt)},
                                                                {"preferred_branch", preferred}});
  if (co_await path_exists(wt)) {
    CO_TRY(co_await remove_unless_dirty(wt, worktrees));
  }
  auto pruned = co_await git_text(main, "worktree", "prune");
  telemetry::log_dropped(kLog, telemetry::Level::debug, "git worktree prune failed; going on", pruned);

  if (!preferred.empty()) {
    auto checked_out = co_await init_session_worktree_from_ref(project_id, reuse_session_id, preferred, "", clone_url);
    if (checked_out) {
      SessionWorktree out = std::move(*checked_out);
      if (!out.head_commit_sha.empty()) out.base_commit_sha = out.head_commit_sha;
      co_return out;
    }
    if (!preferred.starts_with("nivra/")) {
      base::Error err = std::move(checked_out.error());
      err.context("recreate reuse worktree for session '" + reuse_session_id + "' on branch '" + preferred + "'");
      co_return base::fail(std::move(err));
    }
    kLog.warn("stored nivra/ branch not attachable; creating worktree from main",
              {{"project_id", project_id},
               {"reuse_session_id", reuse_session_id},
               {"branch", preferred},
               {"error", checked_out.error().to_string()}});
  }
  std::optional<std::string> no_slug;
  auto made = co_await init_session_worktree(project_id, reuse_session_id, no_slug, preferred_branch);
  if (!made) {
    base::Error err = std::move(made.error());
    err.context("recreate reuse worktree for session '" + reuse_session_id + "' from main");
    co_return base::fail(std::move(err));
  }
  auto head = co_await git_text(made->worktree, "rev-parse", "HEAD");
  if (head) made->base_commit_sha = std::string(base::trim(*head));
  co_return std::move(*made);
}

runtime::Task<base::Result<std::pair<std::string, int32_t>>> GitProjectFs::finalize_session_at(
    std::string project_id, std::string session_id, fs::path worktree, std::string base_ref) const {
  if (base::trim(project_id).empty() || base::trim(session_id).empty()) {
    co_return base::fail("project_id and session_id are required");
  }
  co_await bring_in(worktree);
  CO_TRY_ASSIGN(auto porcelain, co_await git_text(worktree, "status", "--porcelain", kStatusSkipsSubmoduleContent));
  CO_TRY_ASSIGN(auto head, co_await git_text(worktree, "rev-parse", "HEAD"));
  int32_t count = static_cast<int32_t>(count_lines(porcelain));
  // Counted against the project's own default branch as main holds it,
  // whatever that branch is called.
  std::string base = std::string(base::trim(base_ref));
  if (base.empty()) {
    auto main_head = co_await git_text(project_main_dir(base::trim(project_id)), "rev-parse", "HEAD");
    if (main_head) base = std::string(base::trim(*main_head));
  }
  if (!base.empty() && is_usable_ref_name(base)) {
    const std::optional<int32_t> ahead = co_await count_commits_ahead_of(worktree, base);
    if (ahead && *ahead > count) count = *ahead;
    if (count == 0) {
      const std::string since = base + "...HEAD";
      auto diff = co_await git_text(worktree, "diff", "--name-only", "--end-of-options", since);
      if (diff) count = static_cast<int32_t>(count_lines(*diff));
    }
  }
  co_return std::pair<std::string, int32_t>(std::string(base::trim(head)), count);
}

runtime::Task<void> GitProjectFs::remove_session_worktree(std::string project_id, fs::path worktree) const {
  if (!base::is_plain_segment(base::trim(project_id))) co_return;
  const fs::path main = project_main_dir(project_id);
  const std::string wt_text = shown(worktree);
  const fs::path worktrees = project_fs::layout::worktrees_dir(main);
  auto removed = co_await git_text(main, "worktree", "remove", "--force", "--end-of-options", wt_text);
  if (!removed) co_await remove_tree_below(worktree, worktrees);
  auto pruned = co_await git_text(main, "worktree", "prune");
  telemetry::log_dropped(kLog, telemetry::Level::debug, "git worktree prune failed; going on", pruned);
  co_await retire_session_store(worktree);
}

}  // namespace git_project_fs
