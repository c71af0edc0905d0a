// A RunEventSource over the receiving end of a run task's event queue and
// the abort handle of that task.
//
// Lives on the loop with the run's drain; not thread-safe.
#pragma once

#include <utility>

#include "runner/run_events.h"
#include "runtime/queue.h"
#include "runtime/task.h"

namespace runner {

class QueuedRunEvents : public RunEventSource {
 public:
  QueuedRunEvents(runtime::Receiver<RunEvent> events, runtime::AbortHandle abort)
      : events_(std::move(events)), abort_(std::move(abort)) {}

  runtime::Task<std::optional<RunEvent>> next() override { co_return co_await events_.recv(); }
  bool event_waiting() const override { return events_.size() > 0; }
  void abort() override { abort_.abort(); }

 private:
  runtime::Receiver<RunEvent> events_;
  runtime::AbortHandle abort_;
};

}  // namespace runner
