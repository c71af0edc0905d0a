// Test support, in the test-only library agent_test_log_capture that every
// suite links and no shipped library holds. A sink for log events: while it
// lives, every event that passes its filter (everything by default) is
// recorded here, structured and as its line without colour, instead of being
// written to standard output. Installing one hides the previous subscriber;
// destroying it restores that one. Install and destroy on one thread (a test
// body); recording and reading are thread-safe, so code under test may log
// from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "telemetry/log.h"

namespace telemetry {

class CaptureSink {
 public:
  // `filter` uses the RUST_LOG grammar; lines are stamped with `clock`
  // (the system clock when null).
  explicit CaptureSink(std::string_view filter = "trace", const base::Clock* clock = nullptr);
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<LogRecord> records() const;
  std::vector<std::string> lines() const;
  // The records with exactly this message, in order.
  std::vector<LogRecord> with_message(std::string_view message) const;
  size_t count(std::string_view message) const { return with_message(message).size(); }
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<const void> previous_;
};

// The value of field `name` of a record, or null.
const FieldValue* find_field(const LogRecord& record, std::string_view name);

}  // namespace telemetry
