// Turn building: what one run gets from its batch. The joined messages are
// claimed ("done") and taken into the session's history; the primary message
// becomes the run's SessionTurn, with its prompt and the model settings it
// carries.
//
// Runs on the session's drain task, on the loop.
#pragma once

#include <string>
#include <vector>

#include "proto/workspace_manager.h"
#include "runner/agent_runner.h"
#include "runtime/task.h"
#include "session/session.h"
#include "session_control/drain_context.h"

namespace session_control {

// Marks each joined message "done", in batch order, and appends the claimed
// ones the session does not hold yet to its messages. One that cannot be
// claimed is left out (logged): it stays queued for a later batch.
runtime::Task<void> claim_joined(const DrainContext& drain, const std::vector<proto::Message>& joined,
                                 session::Session& session);

// The run's turn for `primary`, answering into `assistant_id`, with a fresh
// run trace.
runner::SessionTurn build_turn(session::Session session, const std::string& session_id, const proto::Message& primary,
                               std::string assistant_id);

}  // namespace session_control
