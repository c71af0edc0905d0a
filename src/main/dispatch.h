// dispatch_command: carries out one control command against its targets and
// logs what happened, in the words the host's operators read. The command is
// finished when the returned task is, so commands take effect strictly in
// arrival order.
//
// Runs on the event loop; `targets` must outlive the task.
#pragma once

#include "main/control_command.h"
#include "main/control_targets.h"
#include "runtime/task.h"

namespace stdin_agent {

runtime::Task<void> dispatch_command(ControlTargets& targets, ControlCommand command);

}  // namespace stdin_agent
