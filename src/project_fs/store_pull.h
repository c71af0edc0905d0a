// The pull of a regular project's main directory from the manager's file
// store: metadata of every file first, then the contents of the files that
// are missing or stale, in batches. Local edits are protected by the store
// sync record (.nivra/store_sync.json): a file that changed since main last
// exchanged it with the store is kept, and so is a change the pending-changes
// journal still holds for the store. Overwritten text is kept under
// .nivra/blobs as a merge base.
//
// Runs on the caller's loop; file work goes to the blocking pool. The caller
// holds the project lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "manager/client.h"
#include "project_fs/tree_hash.h"
#include "proto/workspace_manager.h"
#include "runtime/task.h"

namespace project_fs {

// The largest file that travels through the store: an upload above it is
// skipped, and so is a store file that declares more (it would not fit the
// 32 MiB message limit and would fail every pull).
inline constexpr int64_t kLargestStoreFile = 31'457'280;

// Keeps main's current text (no zero byte) as a blob, then writes the new
// content beneath main without following links. Blocking.
base::Result<void> write_main_file(const std::filesystem::path& main_dir, const std::filesystem::path& relative,
                                   std::string_view content);

// No content although the record describes a non-empty file.
bool content_missing_for_nonempty_file(const proto::ProjectFileMetadata& record);

// A store file the pull does not fetch because it declares more than
// kLargestStoreFile bytes; main goes without it.
struct SkippedStoreFile {
  std::string path;
  int64_t size_bytes = 0;  // as the store declares it
};
// Told of each such file, in path order, on the caller's loop, before any
// content is fetched (so also when the pull fails later).
using ReportSkippedStoreFile = std::function<void(const SkippedStoreFile&)>;

runtime::Task<base::Result<void>> sync_main_from_store(manager::WorkspaceManagerClient client, std::string project_id,
                                                       std::filesystem::path main_dir,
                                                       std::shared_ptr<TreeHashCache> cache,
                                                       ReportSkippedStoreFile report_too_large);

}  // namespace project_fs
