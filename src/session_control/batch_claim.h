// Batch claim: which of a session's queued user messages one agent run
// answers (take_batch, next_pending_message), how the drain loop sets the
// status of user messages, and how it loads a session that it has no warm
// copy of (load_session).
//
// Run on the session's drain task; no lock is taken. take_batch is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "manager/client.h"
#include "proto/workspace_manager.h"
#include "runtime/task.h"
#include "session/session.h"

namespace session_control {

// Message status words.
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusProcessing = "processing";
inline constexpr std::string_view kStatusDone = "done";

// Opening of a skill reference in a message; such a message ends a batch.
inline constexpr std::string_view kSkillMarker = "<<skill:";

// Leading plain user messages joined to one primary message, the last of the
// batch, which the run answers; the joined ones reach the run as history.
struct Batch {
  std::vector<proto::Message> joined;
  proto::Message primary;
};

// The batch at the head of `pending` (in the manager's order), or none for an
// empty list. Messages after the primary are dropped: they stay queued in the
// manager and are fetched again later.
std::optional<Batch> take_batch(std::vector<proto::Message> pending);

// GetPendingMessages, then take_batch. The manager's error is returned
// unchanged.
runtime::Task<base::Result<std::optional<Batch>>> next_pending_message(manager::WorkspaceManagerClient client,
                                                                       std::string session_id);

// UpdateMessageStatus with only session, message and status set.
runtime::Task<base::Result<void>> mark_user_message_status(manager::WorkspaceManagerClient client,
                                                           std::string session_id, std::string message_id,
                                                           std::string status);
// The same, once more at once after a failure (logged); the second result
// is returned.
runtime::Task<base::Result<void>> mark_user_message_status_retry(manager::WorkspaceManagerClient client,
                                                                 std::string session_id, std::string message_id,
                                                                 std::string status);

// GetSession and GetSessionMessages together, then the session model. A
// project id that is not one plain path segment is refused: it names a
// directory under the workspace root.
runtime::Task<base::Result<session::Session>> load_session(manager::WorkspaceManagerClient client,
                                                           std::string session_id);

}  // namespace session_control
