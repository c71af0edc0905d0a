// The session drain loop: the body of a warm session's drain task. It claims
// the session's queued user messages batch by batch, runs one agent run per
// batch, keeps the session's history warm between runs, re-queues a paused
// turn once its tool decision is known, holds new work back while the last
// run's file conflicts are unresolved, and ends after an idle grace without
// pings.
//
// Runs on the session's drain task, on the loop. The warm registry's lock is
// taken only for the idle shutdown; the manager::ActiveRunAborts lock only inside its
// own short operations. Nothing is held across a manager call or a run.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "manager/active_run_aborts.h"
#include "manager/client.h"
#include "runner/agent_runner.h"
#include "runtime/mutex.h"
#include "runtime/notify.h"
#include "runtime/task.h"
#include "tracker/tracker_trace.h"

namespace session_control {

// One warm session's registration: the notifier that its pings signal (its
// identity) and the trace headers of its latest ping.
struct WarmSession {
  std::shared_ptr<runtime::Notify> notify;
  std::shared_ptr<tracker::PendingTrace> trace;
};

// The registry's map, shared with every drain task for the idle shutdown.
struct WarmSessions {
  runtime::AsyncRwLock lock;
  std::map<std::string, WarmSession, std::less<>> entries;

  // Removes one entry. When that empties the map, the memory the expired
  // sessions freed is handed back to the system (malloc_trim, on the
  // blocking pool): glibc keeps freed heap otherwise, and RSS would stay at
  // its peak after a burst of sessions.
  void erase(std::map<std::string, WarmSession, std::less<>>::iterator it);
};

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

// How a drain loop waits and where it finds pause checkpoints.
struct DrainOptions {
  // The idle grace (SESSION_WARM_IDLE_TIMEOUT_SECS, 600 s).
  base::Nanos idle_timeout = base::saturating_seconds(600);
  // Pause checkpoints live under it (project_fs::default_workspace_root
  // when empty).
  std::filesystem::path workspace_root;
  // Measures the conflict gate budgets. Must outlive the loop.
  const base::Clock* clock = &base::SystemClock::get();
  // Waits out a gate delay or the idle grace (runtime::sleep_for when empty);
  // raced against the session's notifier.
  std::function<runtime::Task<void>(base::Nanos)> sleep;

  // The process's settings: idle grace from the environment, the default
  // workspace root, the system clock.
  static DrainOptions from_env();
};

// Gate constants.
inline constexpr base::Nanos kConflictPollInterval = std::chrono::seconds(2);
inline constexpr base::Nanos kConflictGateBudget = std::chrono::seconds(600);
inline constexpr base::Nanos kConflictMetadataBudget = std::chrono::seconds(60);

// The wait after the `failures`-th consecutive failure to read the conflict
// metadata: 2 s doubled per failure, at most 30 s.
base::Nanos metadata_retry_delay(uint32_t failures);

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
