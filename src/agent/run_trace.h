// The run trace under its older name, for the drain loop and the runner's
// turn; the record itself lives in agent/trace/run_trace.h.
#pragma once

#include "agent/trace/run_trace.h"

namespace agent {
using trace::RunTrace;
}  // namespace agent
