// The events a finished git session's run sends to the clients: its status
// is stale ("git_session_status_invalidate"), and, when it changed files, it
// waits to be merged ("git_session_pending_merge"). Lives on the loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "manager/client.h"
#include "project_fs/project_fs.h"
#include "runtime/task.h"

namespace runner {

// The events' JSON: {"type":..., "data":{"session_id",...}}. The invalidate
// carries changed_files_count only when it is above 0; both carry
// head_commit_sha only when it is known.
std::string git_session_status_invalidate_json(std::string_view session_id, int32_t changed_files_count,
                                               const std::optional<std::string>& head_commit_sha);
std::string git_session_pending_merge_json(std::string_view session_id, int32_t changed_files_count,
                                           const std::optional<std::string>& head_commit_sha);

// Publishes the invalidate, then the pending merge when files changed.
// Failures are dropped: the clients re-read the status on their own.
runtime::Task<void> publish_git_session_events(const manager::WorkspaceManagerClient& client, std::string session_id,
                                               project_fs::FinalizeSessionResult result);

}  // namespace runner
