// A scripted RunEventSource for tests and benchmarks: events come in bursts.
// While a burst lasts its next event counts as already waiting; the next
// burst "arrives" only when the drain asks for it, after the pause between
// bursts when one is set (time passing on the loop while the run works).
// The source closes after the last burst, or at once on abort.
//
// Lives on the loop of the task that drains it; not thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "runner/run_events.h"

namespace runner::testing {

class ScriptedRunEvents : public RunEventSource {
 public:
  explicit ScriptedRunEvents(std::vector<std::vector<RunEvent>> bursts = {}) {
    for (auto& burst : bursts) add_burst(std::move(burst));
  }

  void add_burst(std::vector<RunEvent> burst) {
    if (!burst.empty())
      bursts_.emplace_back(std::make_move_iterator(burst.begin()), std::make_move_iterator(burst.end()));
  }

  // Awaited before every burst but the first.
  void pause_between_bursts(std::function<runtime::Task<void>()> pause) { pause_ = std::move(pause); }

  runtime::Task<std::optional<RunEvent>> next() override {
    while (!bursts_.empty() && bursts_.front().empty()) {
      bursts_.pop_front();
      burst_begun_ = false;
    }
    if (aborted_ || bursts_.empty()) co_return std::nullopt;
    if (!burst_begun_) {
      if (pause_ && bursts_taken_ > 0) co_await pause_();
      burst_begun_ = true;
      ++bursts_taken_;
    }
    if (aborted_) co_return std::nullopt;
    RunEvent e = std::move(bursts_.front().front());
    bursts_.front().pop_front();
    co_return e;
  }

  bool event_waiting() const override { return !aborted_ && !bursts_.empty() && !bursts_.front().empty(); }

  void abort() override { aborted_ = true; }
  bool aborted() const { return aborted_; }

 private:
  std::deque<std::deque<RunEvent>> bursts_;
  std::function<runtime::Task<void>()> pause_;
  bool burst_begun_ = false;
  size_t bursts_taken_ = 0;
  bool aborted_ = false;
};

}  // namespace runner::testing
