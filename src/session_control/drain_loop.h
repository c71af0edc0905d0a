// The session drain loop: the body of a warm session's drain task. Pass by
// pass it honours a stop hold, takes the next batch of the session's queued
// user messages (or re-queues a decided pause when nothing is queued), lets
// the file-conflict gate hold the batch back, claims it and runs one agent
// run over it, keeping the session's history warm between runs; with nothing
// to do it goes idle, and it ends after an idle grace without pings.
//
// Runs on the session's drain task, on the loop. Each step lives in its own
// file: conflict_gate.h, checkpoint_requeue.h, assistant_message.h, turn.h,
// idle_end.h; batch_claim.h chooses and claims the batches. Nothing is held
// across a manager call or a run.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "manager/active_run_aborts.h"
#include "manager/client.h"
#include "runner/agent_runner.h"
#include "runtime/notify.h"
#include "runtime/task.h"
#include "session_control/drain_context.h"
#include "session_control/warm_sessions.h"
#include "tracker/tracker_trace.h"

namespace session_control {

// What the drain loop needs of the AgentRunner: its table of active runs,
// its set of re-queued tool calls and run_session. `of` takes them from the
// real runner; tests script run_session.
struct DrainRunner {
  using RunSession = std::function<runtime::Task<base::Result<runner::RunOutcome>>(runner::SessionTurn)>;

  std::shared_ptr<manager::ActiveRunAborts> aborts;
  std::shared_ptr<runner::RequeuedToolCalls> requeued;
  RunSession run_session;

  static DrainRunner of(std::shared_ptr<runner::AgentRunner> runner);
};

// Drains the session until its idle grace ends (success, after removing its
// own registry entry) or until it fails: the status error Internal "agent run
// failed" when the queued messages cannot be read, the session cannot be
// loaded, or a run fails with nothing else queued.
runtime::Task<base::Result<void>> drain_warm_session(DrainRunner runner, manager::WorkspaceManagerClient client,
                                                     std::shared_ptr<WarmSessions> sessions, std::string session_id,
                                                     std::shared_ptr<runtime::Notify> notify,
                                                     std::shared_ptr<tracker::PendingTrace> trace,
                                                     DrainOptions options);

}  // namespace session_control
