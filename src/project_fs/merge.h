// The three-way merge of a regular session into main by content hashes: a
// file changed on one side is taken over, text changed on both sides is
// merged with `git merge-file`, and where that cannot be done main keeps its
// version and the session's is saved beside it as a conflict copy.
//
// Runs on the caller's loop (git merge-file is a child process awaited
// there); file work goes to the blocking pool. The caller holds the project
// lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "project_fs/file_conflicts.h"
#include "project_fs/hash_map.h"
#include "project_fs/pending_changes.h"
#include "project_fs/tree_hash.h"
#include "runtime/task.h"

namespace project_fs {

struct HashMergeWrite {
  std::string path;          // the file's relative path
  std::string written_path;  // what was written: the path, or its conflict copy
  bool is_conflict = false;
  bool operator==(const HashMergeWrite&) const = default;
};

struct HashMergeResult {
  std::vector<FileConflictInfo> conflicts;
  std::vector<HashMergeWrite> writes;
  std::vector<std::string> deleted;
  // The base map given, moved forward over what main now shares with the
  // session: the hash of each file main took from the session as it was, no
  // entry for each path both have deleted. Merged texts and conflicts keep
  // their old base.
  HashMap session_base;
};

// Called on the blocking pool with changes the merge is about to make to
// main (a write's hash is that of the content it writes, a deletion's that
// of the content it removes); an error stops the merge before it makes them.
using RecordChanges = std::function<base::Result<void>(const PendingStoreChanges&)>;

// Every path is decided before main is touched; then deletions (and the
// directories they empty) are recorded and made, then writes. Both
// directories must exist: a missing session must never read as "the session
// deleted everything". Journalled writes that take the session's file as it
// is carry `session_id`.
runtime::Task<base::Result<HashMergeResult>> merge_session_into_main_by_hash(
    std::filesystem::path session_dir, std::filesystem::path main_dir, HashMap base,
    std::shared_ptr<TreeHashCache> cache, RecordChanges record = nullptr, std::string session_id = {});

// The merged text, nullopt when the three contents conflict. Runs `git
// merge-file -p main base session`, the three sides in-memory files passed
// to it, with a scrubbed environment (no system or user config) and stdin
// from /dev/null.
runtime::Task<base::Result<std::optional<std::string>>> try_git_merge_file(std::string base, std::string main,
                                                                           std::string session);

// "<stem>.conflict.<unix_secs>.<ext>" with the extension of the last path
// component only ("<path>.conflict.<unix_secs>" without one). While `taken`
// says a candidate is in use, "-2", "-3", ... follow the time.
std::string conflict_path(std::string_view path, int64_t unix_secs,
                          const std::function<bool(const std::string&)>& taken = nullptr);

}  // namespace project_fs
