// run_stdin_agent: the process's life between start-up and shutdown. It
// builds the long-lived objects (the workspace manager client with the
// host's token, the runner, the warm session registry), serves the host's
// control lines from standard input until the host closes it, then flushes
// the open pause checkpoints to the manager. It fails only in its set-up
// (no WORKSPACE_TOKEN, a client that cannot be built).
//
// Call on the main thread, which it blocks on its reads; every command and
// the flush run on `loop`. Returns with tasks still alive on the loop (drain
// tasks, runs, git status tasks): stopping the loop ends them.
#pragma once

#include "base/error.h"
#include "main/process_targets.h"
#include "runtime/loop.h"

namespace stdin_agent {

base::Result<void> run_stdin_agent(runtime::EventLoop& loop, const RunnerSetup& setup = {});

// The workspace token's rejection callback: asks the host for a new token
// with the {"type":"workspace_token_expired"} notice. Safe from any thread.
void notify_workspace_token_expired();

}  // namespace stdin_agent
