// A RunEventSource over the receiving end of a run task's event queue and
// the abort handle of that task; `convert` turns the queue's item type into
// a RunEvent.
//
// Lives on the loop with the run's drain; not thread-safe.
#pragma once

#include <functional>
#include <utility>

#include "runner/run_events.h"
#include "runtime/queue.h"
#include "runtime/task.h"

namespace runner {

template <class E>
class QueuedRunEvents : public RunEventSource {
 public:
  QueuedRunEvents(runtime::Receiver<E> events, runtime::AbortHandle abort, std::function<RunEvent(E)> convert)
      : events_(std::move(events)), abort_(std::move(abort)), convert_(std::move(convert)) {}

  runtime::Task<std::optional<RunEvent>> next() override {
    std::optional<E> item = co_await events_.recv();
    if (!item) co_return std::nullopt;
    co_return convert_(std::move(*item));
  }
  bool event_waiting() const override { return events_.size() > 0; }
  void abort() override { abort_.abort(); }

 private:
  runtime::Receiver<E> events_;
  runtime::AbortHandle abort_;
  std::function<RunEvent(E)> convert_;
};

}  // namespace runner
