// WarmSessionRegistry: the chat sessions that have a running drain task. The
// stdin control loop calls it for every host `ping` (wake the session's drain
// task, or register the session and start one) and `stop` (stop the session's
// run, clear its pause checkpoint).
//
// One per process, shared by the control loop. Lives on the loop; not
// thread-safe. The map is loop-owned: a ping's look-up and registration are
// one synchronous step, and a drain task removes its registration itself
// when it ends, however it ends. A registration is identified by its
// notifier, so a late removal never touches a newer registration of the
// same session.
#pragma once

#include <memory>
#include <string>

#include "manager/active_run_aborts.h"
#include "manager/client.h"
#include "runtime/task.h"
#include "session_control/drain_loop.h"
#include "session_control/warm_sessions.h"

namespace runner {
class AgentRunner;
}  // namespace runner

namespace session_control {

class WarmSessionRegistry {
 public:
  // The registry of the process: drain tasks use the runner, and stops go to
  // the runner's table of active runs.
  static std::shared_ptr<WarmSessionRegistry> create(std::shared_ptr<runner::AgentRunner> runner,
                                                     manager::WorkspaceManagerClient client);
  // The same over the drain loop's seam, with explicit options (tests).
  WarmSessionRegistry(DrainRunner runner, manager::WorkspaceManagerClient client, DrainOptions options);

  WarmSessionRegistry(const WarmSessionRegistry&) = delete;
  WarmSessionRegistry& operator=(const WarmSessionRegistry&) = delete;

  // Wakes the session's drain task, or registers the session and spawns its
  // drain task on `ex` (the loop); true when a task was spawned. A session
  // id that is not one plain path segment is refused (false).
  bool ping(const runtime::Executor& ex, std::string session_id);

  // The registry side of a host stop: manager::ActiveRunAborts::abort (which
  // sets the stop hold), then the session's pause checkpoint is deleted on
  // the blocking pool. True when a run was stopped or cancelled before its
  // start. Does not wake the drain task.
  runtime::Task<bool> abort(std::string session_id);

  const std::shared_ptr<manager::ActiveRunAborts>& aborts() const;
  const std::shared_ptr<WarmSessions>& sessions() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace session_control
