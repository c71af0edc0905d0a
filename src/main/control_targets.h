// ControlTargets: what the host's control commands act on (the git status
// task, the model key, the workspace token, the warm sessions and their stop
// holds). The control loop drives it through dispatch_command; the process
// wires the real objects (ProcessControlTargets), tests a recording fake.
//
// Every method is called on the event loop, one command at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "main/control_command.h"
#include "runtime/task.h"

namespace stdin_agent {

class ControlTargets {
 public:
  virtual ~ControlTargets() = default;

  // Starts the git status task for the request; nobody waits for it.
  virtual void start_git_status(GitStatusCommand request) = 0;
  // The model key's new generation, or why the key was refused.
  virtual base::Result<uint64_t> set_llm_key(std::string_view key) = 0;
  // The workspace token's generation after the change, or why it was refused.
  virtual base::Result<uint64_t> set_workspace_token(std::string_view token) = 0;
  // Stops the session's run and clears its pause checkpoint; whether a run
  // was found to stop.
  virtual runtime::Task<bool> stop_session(std::string session_id) = 0;
  virtual void clear_stop_hold(std::string session_id) = 0;
  // Wakes or starts the session's drain task; whether one was started.
  virtual runtime::Task<bool> ping_session(std::string session_id) = 0;
};

}  // namespace stdin_agent
