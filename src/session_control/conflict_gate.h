// ConflictGate: holds a session's next batch back while the last run's file
// conflicts are unresolved (GetSessionLastFileConflicts). It polls every 2 s,
// and retries unreadable conflict metadata with a growing delay; the queued
// messages are never claimed while it blocks, and its budgets only decide
// when polling gives way to idling until a ping.
//
// Owned by one drain loop; lives on the loop. Its budgets and failure count
// carry over between the loop's passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "runtime/task.h"
#include "session_control/drain_context.h"

namespace session_control {

inline constexpr base::Nanos kConflictPollInterval = std::chrono::seconds(2);
inline constexpr base::Nanos kConflictGateBudget = std::chrono::seconds(600);
inline constexpr base::Nanos kConflictMetadataBudget = std::chrono::seconds(60);

// The wait after the `failures`-th consecutive failure to read the conflict
// metadata: 2 s doubled per failure, at most 30 s.
base::Nanos metadata_retry_delay(uint32_t failures);

// What the conflict metadata says about the last run.
struct ConflictCheck {
  enum class Kind { none, unavailable, unresolved };
  Kind kind = Kind::none;
  std::vector<std::string> names;  // the unresolved conflicts
};

// Reads the last run's conflicts: unresolved are those whose resolution is
// blank (Unicode white space counts), named by their conflict path, else
// their path. A failed read is `unavailable` (logged).
runtime::Task<ConflictCheck> unresolved_file_conflicts(const DrainContext& session);

class ConflictGate {
 public:
  // What the gate decided for the batch: claim it, look again after a wait
  // (already waited out), or idle without claiming (a budget ran out).
  enum class Decision { open, recheck, idle };

  explicit ConflictGate(const DrainContext& session) : session_(session) {}

  // `message_id` is the batch's primary, for the log lines.
  runtime::Task<Decision> check(const std::string& message_id);

  // Whether the last `idle` decision is still unreported; clears it. It
  // selects the line the idle wait opens with.
  bool take_gave_up() { return std::exchange(gave_up_, false); }

 private:
  const DrainContext& session_;
  std::optional<base::SteadyTime> conflict_gate_since_;
  std::optional<base::SteadyTime> metadata_retry_since_;
  uint32_t failures_ = 0;  // saturating
  bool gave_up_ = false;
};

}  // namespace session_control
