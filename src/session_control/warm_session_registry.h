// WarmSessionRegistry: the chat sessions that have a running drain task. The
// stdin control loop calls it for every host `ping` (wake the session's drain
// task, or register the session and start one) and `stop` (stop the session's
// run, clear its pause checkpoint).
//
// One per process, shared by the control loop. Lives on the loop: ping and
// abort are awaited there. The map sits behind an async reader-writer lock
// that is never held across a manager call or together with the
// manager::ActiveRunAborts lock. A registration is identified by its notifier, so a
// late clean-up never removes a newer registration of the same session.
#pragma once

#include <memory>
#include <string>

#include "manager/active_run_aborts.h"
#include "manager/client.h"
#include "session_control/session_drain.h"
#include "runtime/task.h"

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
  WarmSessionRegistry(DrainRunner runner, manager::WorkspaceManagerClient client,
                      DrainOptions options);

  WarmSessionRegistry(const WarmSessionRegistry&) = delete;
  WarmSessionRegistry& operator=(const WarmSessionRegistry&) = delete;

  // Wakes the session's drain task, or registers the session and spawns its
  // drain task on the caller's executor; true when a task was spawned. A
  // session id that is not one plain path segment is refused (false).
  runtime::Task<bool> ping(std::string session_id);

  // The registry side of a host stop: manager::ActiveRunAborts::abort (which sets the
  // stop hold), then the session's pause checkpoint is deleted. True when a
  // run was stopped or cancelled before its start. Does not wake the drain
  // task.
  runtime::Task<bool> abort(std::string session_id);

  const std::shared_ptr<manager::ActiveRunAborts>& aborts() const;
  // The warm sessions and their lock (tests hold the lock to make pings race).
  const std::shared_ptr<WarmSessions>& sessions() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace session_control
