#include "project_fs/merge.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>

#include "base/beneath.h"
#include "base/env.h"
#include "base/utf8.h"
#include "project_fs/layout.h"
#include "project_fs/rooted_files.h"
#include "project_fs/store_pull.h"
#include "runtime/blocking.h"
#include "runtime/child_process.h"
#include "runtime/timer.h"
#include "telemetry/log.h"

namespace project_fs {
namespace fs = std::filesystem;

namespace {

const telemetry::Logger kLog{"project_fs::merge"};

// The same rules as the git runner's: nothing from system or user config, no
// prompts, the caller's locale.
std::vector<std::pair<std::string, std::string>> merge_file_env() {
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back("PATH", base::utf8_env("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
  env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
  env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
  env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  env.emplace_back("HOME", "/nonexistent");
  for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE", "TMPDIR"}) {
    if (auto value = base::utf8_env(name)) env.emplace_back(name, std::move(*value));
  }
  return env;
}

bool exists_beneath(const fs::path& root, const std::string& rel) {
  struct ::stat st {};
  return ::lstat((root / rel).c_str(), &st) == 0;
}

// An anonymous in-memory file holding `bytes`: only this process and a
// child it is passed to can open it (as /proc/self/fd/<n>).
base::Result<base::UniqueFd> in_memory_file(const char* name, const std::string& bytes) {
  base::UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd.valid()) return base::fail(os_error("memfd_create", errno));
  if (auto ec = base::write_all(fd.get(), bytes)) return base::fail(os_error("write", ec.value()));
  return fd;
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What the blocking look at one changed path decided. The contents are kept
// only for a text merge; the others are read again when written.
struct Decision {
  enum Kind { kSkip, kWrite, kConflict, kMerge } kind = kSkip;
  std::string reason;
  std::string base, main, session;
};

base::Result<Decision> decide(const fs::path& session_dir, const fs::path& main_dir, const std::string& p,
                              const std::string& B, const std::string& M) {
  Decision d;
  if (M.empty() || M == B) {
    d.kind = Decision::kWrite;
    return d;
  }
  if (B.empty()) {
    d.kind = Decision::kConflict;
    d.reason = "concurrent";
    return d;
  }
  auto blob = read_beneath(layout::blobs_dir(main_dir), B);
  if (!blob || !blob->has_value()) {
    d.kind = Decision::kConflict;
    d.reason = "concurrent";
    return d;
  }
  auto session = read_beneath(session_dir, p);
  if (!session || !session->has_value()) {
    base::Error err = session ? base::Error("file vanished") : std::move(session.error());
    return base::fail(std::move(err).context("read session file '" + (session_dir / p).string() + "'"));
  }
  d.session = std::move(**session);
  d.base = std::move(**blob);
  auto main = read_beneath(main_dir, p);
  if (!main || !main->has_value()) {
    base::Error err = main ? base::Error("file vanished") : std::move(main.error());
    return base::fail(std::move(err).context("read main file '" + p + "'"));
  }
  d.main = std::move(**main);
  auto settled = [&d](Decision::Kind kind, std::string reason = "") {
    d.kind = kind;
    d.reason = std::move(reason);
    d.base.clear();
    d.main.clear();
    d.session.clear();
    return d;
  };
  if (d.main == d.session) return settled(Decision::kSkip);
  if (d.main.empty() || d.main == d.base) return settled(Decision::kWrite);
  if (!d.base.empty() && d.session == d.base) return settled(Decision::kSkip);
  auto has_zero = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_zero(d.base) || has_zero(d.main) || has_zero(d.session)) return settled(Decision::kConflict, "binary");
  d.kind = Decision::kMerge;
  return d;
}

// One session file on its way into main.
struct Change {
  std::string path;
  std::string sha256;  // of the content written
  bool as_conflict = false;
  std::string reason;
  std::optional<std::string> content;  // merged text; else the session file is read when written
  bool merged = false;                 // `content` is a merge of both sides, not the session's file
  std::string target;                  // the path written in main: `path` or a conflict copy
};

// Where a change goes in main: its own path, or a conflict copy when it
// conflicts, when main has a directory there, or when a file stands where a
// parent directory is needed. `taken` says which names are in use.
std::string target_of(const fs::path& main_dir, const Change& c, const std::function<bool(const std::string&)>& taken) {
  const fs::path rel(c.path);
  if (c.as_conflict) return conflict_path(c.path, unix_now(), taken);
  if (auto blocked = blocking_prefix(main_dir, rel)) {
    const std::string prefix = blocked->generic_string();
    return conflict_path(prefix, unix_now(), taken) + c.path.substr(prefix.size());
  }
  if (is_directory_beneath(main_dir, rel)) return conflict_path(c.path, unix_now(), taken);
  return c.path;
}

}  // namespace

std::string conflict_path(std::string_view path, int64_t unix_secs,
                          const std::function<bool(const std::string&)>& taken) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  const bool split = dot != std::string_view::npos && dot > name_start && dot + 1 < path.size();
  const std::string stem(split ? path.substr(0, dot) : path);
  const std::string ext(split ? path.substr(dot) : std::string_view());
  const std::string stamp = ".conflict." + std::to_string(unix_secs);
  std::string candidate = stem + stamp + ext;
  for (int n = 2; taken && taken(candidate); ++n) candidate = stem + stamp + "-" + std::to_string(n) + ext;
  return candidate;
}

runtime::Task<base::Result<std::optional<std::string>>> try_git_merge_file(std::string base, std::string main,
                                                                           std::string session) {
  // The three sides go to git as in-memory files it opens by descriptor:
  // no directory to make and remove, nothing on disk. One trip to the pool
  // writes them and starts the child.
  const size_t max_output = base.size() + main.size() + session.size() + (1u << 20);
  auto ex = co_await asio::this_coro::executor;
  auto start = [&ex, &base, &main, &session]() -> base::Result<runtime::Child> {
    // Without /proc git could not open the sides, and its failure would read
    // as a conflict.
    if (::access("/proc/self/fd", X_OK) != 0) {
      return base::fail(os_error("/proc/self/fd", errno).context("spawn git merge-file"));
    }
    runtime::ChildSpec spec;
    spec.argv = {"git", "merge-file", "-p"};
    for (auto [name, bytes] : {std::pair{"main", &main}, std::pair{"base", &base}, std::pair{"session", &session}}) {
      auto side = in_memory_file(name, *bytes);
      if (!side) return base::fail(std::move(side.error()).context("create temp dir for git merge-file"));
      spec.argv.push_back("/proc/self/fd/" + std::to_string(3 + spec.pass_fds.size()));
      spec.pass_fds.push_back(std::make_shared<const base::UniqueFd>(std::move(*side)));
      std::string().swap(*bytes);  // the in-memory file holds it now
    }
    spec.env_mode = runtime::ChildSpec::Env::kReplace;
    spec.env = merge_file_env();
    spec.cwd = "/";
    spec.stdout_mode = runtime::ChildSpec::Output::kPipe;
    spec.stderr_mode = runtime::ChildSpec::Output::kPipe;
    auto child = runtime::spawn_child(ex, spec);
    if (!child) return base::fail(std::move(child.error()).context("spawn git merge-file"));
    return child;
  };
  CO_TRY_ASSIGN(auto child, co_await runtime::on_blocking_pool_borrowing(std::move(start)));
  auto [read_out, read_err] = co_await runtime::all_of(runtime::read_all(*child.stdout_pipe(), max_output),
                                                       runtime::read_all(*child.stderr_pipe(), max_output));
  const runtime::ExitStatus status = co_await child.wait();
  CO_TRY_ASSIGN(auto out, std::move(read_out), "spawn git merge-file");
  CO_TRY_ASSIGN(auto err, std::move(read_err), "spawn git merge-file");
  if (!status.exited()) {
    std::string detail = base::make_valid_utf8(err.bytes);
    while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back()))) detail.pop_back();
    size_t lead = 0;
    while (lead < detail.size() && std::isspace(static_cast<unsigned char>(detail[lead]))) ++lead;
    co_return base::fail("git merge-file failed: " + detail.substr(lead));
  }
  if (status.code != 0) co_return std::optional<std::string>();
  if (out.truncated) co_return base::fail("git merge-file failed: merged output too large");
  co_return std::optional<std::string>(std::move(out.bytes));
}

namespace {

// A changed session file and what the look at it decided.
using PlannedChange = std::pair<Change, Decision>;

base::Result<void> journal(const RecordChanges& record, const PendingStoreChanges& changes) {
  if (!record || changes.empty()) return {};
  return record(changes);
}

// Every session file that is neither the base's nor main's version, with what
// to do about it; the ones that need nothing are left out. Blocking.
base::Result<std::vector<PlannedChange>> plan_changes(const fs::path& session_dir, const fs::path& main_dir,
                                                      const HashMap& base, const TreeFiles& session_map,
                                                      const TreeFiles& main_map) {
  std::vector<PlannedChange> changes;
  SortedLookup in_base(base);
  TreeFiles::Lookup in_main(main_map);
  for (size_t i = 0; i < session_map.size(); ++i) {
    const std::string_view path = session_map.path(i);
    const Sha256Digest& S = session_map.file(i).hash;
    const std::string* b = in_base.find(path);
    const TreeFiles::File* m = in_main.find(path);
    if ((b != nullptr && is_hex_of(S, *b)) || (m != nullptr && m->hash == S)) continue;
    const std::string p(path);
    const std::string B = b == nullptr ? std::string() : *b;
    const std::string M = m == nullptr ? std::string() : to_hex(m->hash);
    TRY_ASSIGN(auto decision, decide(session_dir, main_dir, p, B, M));
    if (decision.kind == Decision::kSkip) continue;
    Change change;
    change.path = p;
    change.sha256 = to_hex(S);
    change.as_conflict = decision.kind == Decision::kConflict;
    change.reason = decision.reason;
    changes.emplace_back(std::move(change), std::move(decision));
  }
  return changes;
}

// The files the session deleted that main still has as the base had them,
// journalled, then removed with the directories they leave empty: a file the
// session turned into a directory (or the reverse) must be out of the way
// before the writes. The paths removed. Blocking.
base::Result<std::vector<std::string>> delete_session_deletions(const fs::path& main_dir, const HashMap& base,
                                                                const TreeFiles& session_map, const TreeFiles& main_map,
                                                                const RecordChanges& record) {
  PendingStoreChanges deletions;
  TreeFiles::Lookup in_session(session_map);
  SortedLookup in_base(base);
  for (size_t i = 0; i < main_map.size(); ++i) {
    const std::string_view p = main_map.path(i);
    if (in_session.find(p) != nullptr) continue;
    const Sha256Digest& M = main_map.file(i).hash;
    if (const std::string* b = in_base.find(p); b != nullptr && is_hex_of(M, *b))
      deletions.deleted.push_back(PendingDeletion{std::string(p), *b});
  }
  TRY(journal(record, deletions));
  std::vector<std::string> deleted;
  for (const auto& d : deletions.deleted) {
    telemetry::log_dropped(kLog, telemetry::Level::warn, "removing a file the session deleted failed",
                           remove_file_beneath(main_dir, d.path));
    prune_empty_parents(main_dir, d.path);
    deleted.push_back(d.path);
  }
  return deleted;
}

// The text merges, a few children at once: each is mostly the start of a
// process, and one after another they are most of a finalisation's time. A
// clean merge becomes the change's content; a clash makes the change a
// conflict copy of the session's text. The first failure stops the lanes.
runtime::Task<base::Result<void>> merge_texts(std::vector<PlannedChange>& planned) {
  std::vector<size_t> to_merge;
  for (size_t i = 0; i < planned.size(); ++i) {
    if (planned[i].second.kind == Decision::kMerge) to_merge.push_back(i);
  }
  size_t next_merge = 0;
  std::optional<base::Error> merge_failed;
  auto lane = [&]() -> runtime::Task<void> {
    while (!merge_failed && next_merge < to_merge.size()) {
      auto& [change, decision] = planned[to_merge[next_merge++]];
      std::string session_content = decision.session;
      auto merged =
          co_await try_git_merge_file(std::move(decision.base), std::move(decision.main), std::move(decision.session));
      if (!merged) {
        if (!merge_failed) merge_failed = std::move(merged.error());
        co_return;
      }
      if (merged->has_value()) {
        change.sha256 = sha256_hex(**merged);
        change.content = std::move(**merged);
        change.merged = true;
      } else {
        change.as_conflict = true;
        change.reason = "merge";
        change.content = std::move(session_content);
      }
    }
  };
  if (!to_merge.empty()) {
    co_await runtime::all_of(lane(), lane(), lane(), lane(), lane(), lane(), lane(), lane());
    if (merge_failed) co_return base::fail(std::move(*merge_failed));
  }
  co_return base::Result<void>{};
}

std::vector<Change> take_changes(std::vector<PlannedChange> planned) {
  std::vector<Change> changes;
  changes.reserve(planned.size());
  for (auto& [change, decision] : planned) changes.push_back(std::move(change));
  return changes;
}

// Where each change lands in main, no two in one place, journalled before
// anything is written. Blocking.
base::Result<void> choose_and_journal_targets(const fs::path& main_dir, std::vector<Change>& changes,
                                              const std::string& session_id, const RecordChanges& record) {
  std::set<std::string> reserved;
  for (const auto& c : changes) reserved.insert(c.path);
  auto taken = [&](const std::string& candidate) {
    return reserved.contains(candidate) || exists_beneath(main_dir, candidate);
  };
  PendingStoreChanges writes;
  for (auto& c : changes) {
    c.target = target_of(main_dir, c, taken);
    if (c.target != c.path) {
      c.as_conflict = true;
      if (c.reason.empty()) c.reason = "concurrent";  // a type clash
      reserved.insert(c.target);
    }
    const bool as_session_has_it = !c.as_conflict && !c.merged;
    writes.writes.push_back(
        PendingWrite{c.path, c.target, c.as_conflict, c.sha256, as_session_has_it ? session_id : ""});
  }
  return journal(record, writes);
}

// One change into main: its merged text, else the session's file read now.
// Blocking.
base::Result<void> write_change(const fs::path& session_dir, const fs::path& main_dir, Change& c) {
  if (!c.content) {
    auto read = read_beneath(session_dir, c.path);
    if (!read || !read->has_value()) {
      base::Error err = read ? base::Error("file vanished") : std::move(read.error());
      return base::fail(std::move(err).context("read session file '" + (session_dir / c.path).string() + "'"));
    }
    c.content = std::move(**read);
  }
  auto wrote =
      c.as_conflict ? write_beneath(main_dir, c.target, *c.content) : write_main_file(main_dir, c.path, *c.content);
  c.content.reset();
  return wrote;
}

// The writes, a few lanes of the blocking pool at once: each is a handful of
// file-system calls, and one after another they were the longest step of a
// finalisation. Every target is distinct and journalled already; the first
// failure stops the lanes, and the failure of the earliest change is the one
// returned.
runtime::Task<base::Result<void>> write_changes(const fs::path& session_dir, const fs::path& main_dir,
                                                std::vector<Change>& changes) {
  std::atomic<size_t> next_write{0};
  std::atomic<bool> write_failed{false};
  std::vector<std::optional<base::Error>> write_errors(changes.size());
  auto write_lane = [&] {
    for (size_t i = next_write++; i < changes.size() && !write_failed; i = next_write++) {
      if (auto wrote = write_change(session_dir, main_dir, changes[i]); !wrote) {
        write_errors[i] = std::move(wrote.error());
        write_failed = true;
      }
    }
  };
  if (!changes.empty()) {
    co_await runtime::all_of(
        runtime::on_blocking_pool_borrowing(write_lane), runtime::on_blocking_pool_borrowing(write_lane),
        runtime::on_blocking_pool_borrowing(write_lane), runtime::on_blocking_pool_borrowing(write_lane),
        runtime::on_blocking_pool_borrowing(write_lane), runtime::on_blocking_pool_borrowing(write_lane),
        runtime::on_blocking_pool_borrowing(write_lane), runtime::on_blocking_pool_borrowing(write_lane));
  }
  for (auto& err : write_errors) {
    if (err) co_return base::fail(std::move(*err));
  }
  co_return base::Result<void>{};
}

void list_writes(const std::vector<Change>& changes, HashMergeResult& result) {
  for (const auto& c : changes) {
    if (c.as_conflict) {
      result.conflicts.push_back(FileConflictInfo{c.path, c.target, c.reason});
      result.writes.push_back(HashMergeWrite{c.path, c.target, true});
    } else {
      result.writes.push_back(HashMergeWrite{c.path, c.path, false});
    }
  }
}

// The base moved forward over what main now shares with the session.
HashMap advance_base(HashMap base, const std::vector<Change>& changes, const std::vector<std::string>& deleted) {
  for (const auto& c : changes) {
    if (!c.as_conflict && !c.merged) base[c.path] = c.sha256;
  }
  for (const auto& p : deleted) base.erase(p);
  return base;
}

}  // namespace

runtime::Task<base::Result<HashMergeResult>> merge_session_into_main_by_hash(fs::path session_dir, fs::path main_dir,
                                                                             HashMap base,
                                                                             std::shared_ptr<TreeHashCache> cache,
                                                                             RecordChanges record,
                                                                             std::string session_id) {
  // One walk after the other: each already lists and hashes on every core,
  // and two at once held both walks' working lists at the same time.
  CO_TRY_ASSIGN(auto session_files, co_await tree_files(session_dir, cache, RootRule::kMustBeDirectory));
  CO_TRY_ASSIGN(auto main_files, co_await tree_files(main_dir, cache, RootRule::kMustBeDirectory));
  const TreeFiles& session_map = *session_files;
  const TreeFiles& main_map = *main_files;

  // Everything is decided before main is touched, and every change is
  // journalled before it is made: a merge cut short leaves nothing in main
  // that the store would never hear of.
  HashMergeResult result;
  auto plan_job = [&] { return plan_changes(session_dir, main_dir, base, session_map, main_map); };
  CO_TRY_ASSIGN(auto planned, co_await runtime::on_blocking_pool_borrowing(std::move(plan_job)));
  auto delete_job = [&] { return delete_session_deletions(main_dir, base, session_map, main_map, record); };
  CO_TRY_ASSIGN(result.deleted, co_await runtime::on_blocking_pool_borrowing(std::move(delete_job)));
  CO_TRY(co_await merge_texts(planned));
  std::vector<Change> changes = take_changes(std::move(planned));
  auto target_job = [&] { return choose_and_journal_targets(main_dir, changes, session_id, record); };
  CO_TRY(co_await runtime::on_blocking_pool_borrowing(std::move(target_job)));
  CO_TRY(co_await write_changes(session_dir, main_dir, changes));
  list_writes(changes, result);
  result.session_base = advance_base(std::move(base), changes, result.deleted);
  co_return result;
}

}  // namespace project_fs
