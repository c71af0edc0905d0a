// RunTrace: the per-run timing record of model turns and tool calls, created
// by the drain loop for each turn and shared by the run's set-up, hooks and
// snapshot. A cheap handle: copies share one record. So far it only carries
// its identity; the timings are recorded by the run loop's hooks.
//
// Safe to copy and hand across threads.
#pragma once

#include <memory>

namespace agent {

class RunTrace {
 public:
  // A new, empty record.
  RunTrace() : state_(std::make_shared<State>()) {}

  // Whether both handles refer to the same record.
  bool same_record(const RunTrace& other) const { return state_ == other.state_; }

 private:
  struct State {};
  std::shared_ptr<State> state_;
};

}  // namespace agent
