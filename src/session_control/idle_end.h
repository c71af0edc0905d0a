// The idle end of a drain loop: with nothing to claim, the loop holds the
// session warm until a ping or the idle grace. When the grace elapses, the
// session's registry entry is removed and the task ends, unless a ping was
// stored meanwhile.
//
// Runs on the session's drain task, on the loop. The check for a stored ping
// and the removal are one synchronous step, so a ping either comes before it
// (and is seen) or after the removal (and registers a new task).
#pragma once

#include <cstdint>

#include "runtime/task.h"
#include "session_control/drain_context.h"
#include "session_control/warm_sessions.h"

namespace session_control {

// Why the loop goes idle; selects the line the idle wait opens with.
enum class IdleReason { drained, gate_gave_up };

// True when the task should end (the grace elapsed and this task's entry is
// gone), false for another pass. `processed_count` is logged.
runtime::Task<bool> idle_end(const DrainContext& session, WarmSessions& sessions, IdleReason reason,
                             uint64_t processed_count);

}  // namespace session_control
