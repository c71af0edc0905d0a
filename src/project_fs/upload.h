// Sending main's changes to the manager's file store: the batched upload of
// written files, and the journal (.nivra/pending_store_changes.json) of
// changes the merge made but the store has not yet confirmed, so that an
// upload or deletion that fails is sent again by the next finalisation.
//
// The upload runs on the caller's loop (reads go to the blocking pool); the
// journal functions are blocking. The caller holds the project lock.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "manager/client.h"
#include "project_fs/merge.h"
#include "runtime/task.h"

namespace project_fs {

struct PendingUpsert {
  std::string path;          // under which the store receives the file
  std::filesystem::path file;  // whose content is sent
  std::string written_path;    // relative path of `file` in main
  std::string s3_location;   // the store's live entry for `path`, if any
  bool is_conflict = false;
};

// Uploads in requests of at most 50 files and 4 MiB (a larger file alone);
// files above kLargestStoreFile are skipped with a warning. Returns the
// (path, sha256) pairs sent, in order.
runtime::Task<base::Result<std::vector<std::pair<std::string, std::string>>>> upsert_project_files_in_batches(
    manager::WorkspaceManagerClient client, std::string project_id, std::vector<PendingUpsert> pending);

// Changes of main the store has not confirmed yet.
struct PendingStoreChanges {
  std::vector<HashMergeWrite> writes;
  std::vector<std::string> deleted;
  bool empty() const { return writes.empty() && deleted.empty(); }
};

std::filesystem::path pending_store_changes_path(const std::filesystem::path& main_dir);
// An absent journal is empty.
base::Result<PendingStoreChanges> load_pending_store_changes(const std::filesystem::path& main_dir);
// Writes the journal, or removes it when empty.
base::Result<void> save_pending_store_changes(const std::filesystem::path& main_dir, const PendingStoreChanges& changes);

// Folds a merge's changes into earlier unconfirmed ones: a later write of a
// path replaces an earlier write of it (conflict copies keep theirs) and
// cancels its deletion; a later deletion cancels its earlier write.
PendingStoreChanges fold_pending(PendingStoreChanges earlier, const HashMergeResult& merge);

}  // namespace project_fs
