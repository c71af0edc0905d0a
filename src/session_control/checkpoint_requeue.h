// Checkpoint re-queue: when a session has nothing queued, a turn that paused
// for a person's decision goes back to the queue once the decision is known
// (GetToolCallResult), at most once per tool call in this process. A
// checkpoint whose tool call row is gone, or whose turn was stopped, is
// deleted instead; one still waiting for its decision stays as it is.
//
// Runs on the session's drain task, on the loop. The checkpoint file is read
// and deleted on the blocking pool.
#pragma once

#include "runner/agent_runner.h"
#include "runtime/task.h"
#include "session_control/drain_context.h"

namespace session_control {

// True when a paused turn's messages were set to "queued" (the assistant
// message, then the user message); the checkpoint then stays for the next
// run, which completes the paused call. `requeued` is the runner's set of
// tool calls re-queued in this process.
runtime::Task<bool> requeue_paused_messages(const DrainContext& session, runner::RequeuedToolCalls& requeued);

}  // namespace session_control
