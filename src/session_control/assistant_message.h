// The assistant message a run answers into: the one the manager already
// links to the primary message (as after a re-queued pause), or a new one
// made with CreateAssistantMessage (empty text and role, the primary's id as
// parent), tried twice without delay.
//
// Runs on the session's drain task, on the loop.
#pragma once

#include <string>

#include "base/error.h"
#include "proto/workspace_manager.h"
#include "runtime/task.h"
#include "session_control/drain_context.h"

namespace session_control {

// The assistant message id for `primary`, or the second creation error.
runtime::Task<base::Result<std::string>> assistant_message_for(const DrainContext& session,
                                                               const proto::Message& primary);

}  // namespace session_control
