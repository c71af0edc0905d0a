// run_agent_process: the whole life of the agent process, from start-up to
// the exit status, as the executable's main runs it. Call once, on the main
// thread, before any other thread exists.
#pragma once

#include "main/process_targets.h"

namespace stdin_agent {

// The exit status: 0 after a clean shutdown, 1 for a failed start-up, 101
// when logging cannot be installed. `setup` adjusts the runner before the
// first run (none in the shipped executable).
int run_agent_process(const RunnerSetup& setup = {});

}  // namespace stdin_agent
