// What the event drain of one run reads: the run's events, in order, from a
// source that can also say whether another event is already waiting and stop
// the run that produces them. The run task's stream is one source; tests and
// the benchmark play scripted ones.
//
// A source belongs to the task that drains it; not thread-safe.
#pragma once

#include <optional>

#include "agent/stream/run_event.h"
#include "runtime/task.h"

namespace runner {

// The run task's own event type: the drain reads what the run sent.
namespace run_event = agent::stream::run_event;
using agent::stream::RunEvent;

class RunEventSource {
 public:
  virtual ~RunEventSource() = default;
  // The next event; nullopt once the run and every other sender are gone.
  virtual runtime::Task<std::optional<RunEvent>> next() = 0;
  // Whether next() would answer at once with an event; neither waits nor
  // takes it.
  virtual bool event_waiting() const = 0;
  // Asks the run to stop; does not wait for it.
  virtual void abort() = 0;
};

}  // namespace runner
