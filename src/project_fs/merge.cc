#include "project_fs/merge.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include "base/env.h"
#include "base/utf8.h"
#include "project_fs/rooted_files.h"
#include "project_fs/store_pull.h"
#include "runtime/blocking.h"
#include "runtime/child_process.h"

namespace project_fs {
namespace fs = std::filesystem;

namespace {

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

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What the blocking look at one changed path decided.
struct Decision {
  enum Kind { kSkip, kWrite, kConflict, kMerge } kind = kSkip;
  std::string reason;
  std::string base, main, session;
};

base::Result<Decision> decide(const fs::path& session_dir, const fs::path& main_dir, const std::string& p,
                              const std::string& B, const std::string& M) {
  Decision d;
  auto session = read_beneath(session_dir, p);
  if (!session || !session->has_value()) {
    base::Error err = session ? base::Error("file vanished") : std::move(session.error());
    return base::fail(std::move(err).context("read session file '" + (session_dir / p).string() + "'"));
  }
  d.session = std::move(**session);
  if (M.empty() || M == B) {
    d.kind = Decision::kWrite;
    return d;
  }
  if (B.empty()) {
    d.kind = Decision::kConflict;
    d.reason = "concurrent";
    return d;
  }
  auto blob = read_beneath(main_dir / ".nivra" / "blobs", B);
  if (!blob || !blob->has_value()) {
    d.kind = Decision::kConflict;
    d.reason = "concurrent";
    return d;
  }
  d.base = std::move(**blob);
  auto main = read_beneath(main_dir, p);
  if (!main || !main->has_value()) {
    base::Error err = main ? base::Error("file vanished") : std::move(main.error());
    return base::fail(std::move(err).context("read main file '" + p + "'"));
  }
  d.main = std::move(**main);
  if (d.main == d.session) return d;
  if (d.main.empty() || d.main == d.base) {
    d.kind = Decision::kWrite;
    return d;
  }
  if (!d.base.empty() && d.session == d.base) return d;
  auto has_zero = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_zero(d.base) || has_zero(d.main) || has_zero(d.session)) {
    d.kind = Decision::kConflict;
    d.reason = "binary";
    return d;
  }
  d.kind = Decision::kMerge;
  return d;
}

// Writes the session's content for `p` into main, or, when main has a
// directory there or a file where a parent directory is needed, a conflict
// copy. Returns the conflict copy's path when it wrote one.
base::Result<std::optional<std::string>> write_or_conflict(const fs::path& main_dir, const std::string& p,
                                                           const std::string& content, bool as_conflict) {
  const fs::path rel(p);
  std::string copy_rel;
  if (as_conflict) {
    copy_rel = conflict_path(p, unix_now(), [&](const std::string& c) { return exists_beneath(main_dir, c); });
  } else if (auto blocked = blocking_prefix(main_dir, rel)) {
    const std::string prefix = blocked->generic_string();
    const std::string copy_prefix =
        conflict_path(prefix, unix_now(), [&](const std::string& c) { return exists_beneath(main_dir, c); });
    copy_rel = copy_prefix + p.substr(prefix.size());
  } else if (is_directory_beneath(main_dir, rel)) {
    copy_rel = conflict_path(p, unix_now(), [&](const std::string& c) { return exists_beneath(main_dir, c); });
  } else {
    if (auto wrote = write_main_file(main_dir, rel, content); !wrote) return base::fail(std::move(wrote.error()));
    return std::optional<std::string>();
  }
  if (auto wrote = write_beneath(main_dir, copy_rel, content); !wrote) return base::fail(std::move(wrote.error()));
  return std::optional<std::string>(copy_rel);
}

// Notes one write in the result: a conflict copy with its reason (a type
// clash counts as concurrent), or the path itself.
void record(HashMergeResult& result, const std::string& p, const std::optional<std::string>& copy, std::string reason) {
  if (copy) {
    if (reason.empty()) reason = "concurrent";
    result.conflicts.push_back(FileConflictInfo{p, *copy, reason});
    result.writes.push_back(HashMergeWrite{p, *copy, true});
  } else {
    result.writes.push_back(HashMergeWrite{p, p, false});
  }
}

}  // namespace

std::string conflict_path(std::string_view path, int64_t unix_secs, const std::function<bool(const std::string&)>& taken) {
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
  auto prepare = [&base, &main, &session]() -> base::Result<fs::path> {
    std::error_code ec;
    fs::path tmp_root = fs::temp_directory_path(ec);
    if (ec) tmp_root = "/tmp";
    std::string pattern = (tmp_root / ".tmpXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return base::fail(os_error("mkdtemp", errno).context("create temp dir for git merge-file"));
    }
    const fs::path dir(pattern);
    for (auto [name, bytes] : {std::pair{"main", &main}, std::pair{"base", &base}, std::pair{"session", &session}}) {
      if (auto wrote = write_atomic(dir / name, *bytes, Flush::kNo); !wrote) {
        (void)remove_tree_below(tmp_root, dir);
        return base::fail(std::move(wrote.error()));
      }
    }
    return dir;
  };
  auto dir = co_await runtime::on_blocking_pool(std::move(prepare));
  if (!dir) co_return base::fail(std::move(dir.error()));

  runtime::ChildSpec spec;
  spec.argv = {"git", "merge-file", "-p", (*dir / "main").string(), (*dir / "base").string(), (*dir / "session").string()};
  spec.env_mode = runtime::ChildSpec::Env::kReplace;
  spec.env = merge_file_env();
  spec.cwd = dir->string();
  const size_t max_output = base.size() + main.size() + session.size() + (1u << 20);
  auto ex = co_await asio::this_coro::executor;
  auto out = co_await runtime::run_capture(ex, std::move(spec), "", max_output);

  const fs::path to_remove = *dir;
  auto cleanup = [to_remove] { (void)remove_tree_below(to_remove.parent_path(), to_remove); };
  co_await runtime::on_blocking_pool(std::move(cleanup));

  if (!out) co_return base::fail(std::move(out.error()).context("spawn git merge-file"));
  if (!out->status.exited()) {
    std::string detail = base::make_valid_utf8(out->stderr_text.bytes);
    while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back()))) detail.pop_back();
    size_t lead = 0;
    while (lead < detail.size() && std::isspace(static_cast<unsigned char>(detail[lead]))) ++lead;
    co_return base::fail("git merge-file failed: " + detail.substr(lead));
  }
  if (out->status.code != 0) co_return std::optional<std::string>();
  if (out->stdout_text.truncated) co_return base::fail("git merge-file failed: merged output too large");
  co_return std::optional<std::string>(std::move(out->stdout_text.bytes));
}

runtime::Task<base::Result<HashMergeResult>> merge_session_into_main_by_hash(fs::path session_dir, fs::path main_dir,
                                                                              HashMap base,
                                                                              std::shared_ptr<TreeHashCache> cache) {
  auto session_map = co_await hash_tree(session_dir, cache, RootRule::kMustBeDirectory);
  if (!session_map) co_return base::fail(std::move(session_map.error()));
  auto main_map = co_await hash_tree(main_dir, cache, RootRule::kMustBeDirectory);
  if (!main_map) co_return base::fail(std::move(main_map.error()));

  HashMergeResult result;
  auto lookup = [](const HashMap& m, const std::string& p) {
    auto it = m.find(p);
    return it == m.end() ? std::string() : it->second;
  };

  // Deletions first: a file the session turned into a directory (or the
  // reverse) must be out of the way before the writes.
  auto delete_job = [&] {
    std::vector<std::string> deleted;
    for (const auto& [p, M] : *main_map) {
      if (session_map->contains(p)) continue;
      if (auto b = base.find(p); b != base.end() && b->second == M) {
        (void)remove_file_beneath(main_dir, p);
        prune_empty_parents(main_dir, p);
        deleted.push_back(p);
      }
    }
    return deleted;
  };
  result.deleted = co_await runtime::on_blocking_pool(std::move(delete_job));

  // Every path settled without git merge-file is decided and written in one
  // pass on the pool; only the text merges come back to the loop.
  struct PendingMerge {
    std::string path;
    Decision decision;
  };
  auto settle_job = [&]() -> base::Result<std::vector<PendingMerge>> {
    std::vector<PendingMerge> merges;
    for (const auto& [p, S] : *session_map) {
      const std::string B = lookup(base, p);
      const std::string M = lookup(*main_map, p);
      if (S == B || S == M) continue;
      auto decision = decide(session_dir, main_dir, p, B, M);
      if (!decision) return base::fail(std::move(decision.error()));
      if (decision->kind == Decision::kSkip) continue;
      if (decision->kind == Decision::kMerge) {
        merges.push_back(PendingMerge{p, std::move(*decision)});
        continue;
      }
      const bool as_conflict = decision->kind == Decision::kConflict;
      auto written = write_or_conflict(main_dir, p, decision->session, as_conflict);
      if (!written) return base::fail(std::move(written.error()));
      record(result, p, *written, decision->reason);
    }
    return merges;
  };
  auto merges = co_await runtime::on_blocking_pool(std::move(settle_job));
  if (!merges) co_return base::fail(std::move(merges.error()));

  for (auto& pending : *merges) {
    std::string session_content = pending.decision.session;
    auto merged = co_await try_git_merge_file(std::move(pending.decision.base), std::move(pending.decision.main),
                                              std::move(pending.decision.session));
    if (!merged) co_return base::fail(std::move(merged.error()));
    const bool as_conflict = !merged->has_value();
    std::string content = as_conflict ? std::move(session_content) : std::move(**merged);
    const std::string& p = pending.path;
    auto write_job = [&main_dir, &p, &content, as_conflict] { return write_or_conflict(main_dir, p, content, as_conflict); };
    auto written = co_await runtime::on_blocking_pool(std::move(write_job));
    if (!written) co_return base::fail(std::move(written.error()));
    record(result, p, *written, as_conflict ? "merge" : "");
  }
  co_return result;
}

}  // namespace project_fs
