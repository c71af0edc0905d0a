// Sending main's changes to the manager's file store: the batched upload of
// the files a merge wrote (the pending-changes journal keeps what is still
// to be sent).
//
// Runs on the caller's loop; reads go to the blocking pool. The caller holds
// the project lock.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "manager/client.h"
#include "project_fs/pending_changes.h"
#include "runtime/task.h"

namespace project_fs {

struct PendingUpsert {
  std::string path;          // under which the store receives the file
  std::string written_path;  // the file of main whose content is sent
  std::string s3_location;   // the store's live entry for `path`, if any
  bool is_conflict = false;
};

// Uploads in requests of at most 50 files and 4 MiB (a larger file alone);
// files above kLargestStoreFile are skipped with a warning. Files are read
// beneath `main_dir` without following a link out of it. Returns the
// (path as main holds it, sha256) pairs sent, in order.
runtime::Task<base::Result<std::vector<std::pair<std::string, std::string>>>> upsert_project_files_in_batches(
    manager::WorkspaceManagerClient client, std::string project_id, std::filesystem::path main_dir,
    std::vector<PendingUpsert> pending);

// Sends the journal's pending writes of main to the store: one lookup of the
// store's live entries for the paths that are not conflict copies (their
// `s3_location` goes back with the new content), then the batched upload.
// Errors: "get project files metadata for finalize", "upsert project file
// metadata".
runtime::Task<base::Result<std::vector<std::pair<std::string, std::string>>>> upload_pending_writes(
    manager::WorkspaceManagerClient client, std::string project_id, std::string session_id,
    std::filesystem::path main_dir, const std::vector<PendingWrite>& writes);

}  // namespace project_fs
