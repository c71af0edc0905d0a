/*
 * Reads the last run's file conflicts and turns them into a decision on whether the next batch may
 * be claimed. unresolved_file_conflicts reduces the manager's answer to one of three kinds, and
 * check maps that kind to a decision. Two timers, one for blocking conflicts and one for failed
 * reads, each start at the first such answer and are cleared by any other kind, so a budget
 * measures one unbroken stretch. A recheck is returned only after its wait, so the caller can call
 * check again at once.
 */
#include "session_control/conflict_gate.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace session_control {
namespace {

constexpr auto kFirstMetadataRetryDelay = std::chrono::milliseconds(2000);
constexpr auto kMaxMetadataRetryDelay = std::chrono::milliseconds(30000);

// Unicode white space counts, as in a batch's blank text.
bool is_blank(std::string_view text) { return base::trim(text).empty(); }

}  // namespace

base::Nanos metadata_retry_delay(uint32_t failures) {
  // Zero is treated like one, because subtracting from an unsigned 0 would wrap. The cap of 4
  // keeps the shift in range for huge counts and still reaches the limit: failures 1 to 4 give 2,
  // 4, 8 and 16 s, and 5 or more give 32 s, cut to 30 s.
  const uint32_t shift = std::min<uint32_t>(failures == 0 ? 0 : failures - 1, 4);
  const auto delay = kFirstMetadataRetryDelay * (1u << shift);
  return std::min<base::Nanos>(delay, kMaxMetadataRetryDelay);
}

runtime::Task<ConflictCheck> unresolved_file_conflicts(const DrainContext& session) {
  const telemetry::Logger& log = session.log();
  auto answer = co_await session.client().get_session_last_file_conflicts(session.id());
  if (!answer) {
    log.warn("failed to load last-run file conflicts from message metadata", {{"error", answer.error().outermost()}});
    co_return ConflictCheck{ConflictCheck::Kind::unavailable, {}};
  }
  if (answer->conflicts_size() == 0) co_return ConflictCheck{};
  ConflictCheck check;
  for (const proto::SessionFileConflict& c : answer->conflicts()) {
    if (!is_blank(c.resolution_action())) continue;
    check.names.push_back(c.conflict_path().empty() ? c.path() : c.conflict_path());
  }
  // Conflicts that are all resolved end as kind `none`, the same as no conflicts; the separate
  // branch exists only for its log line.
  if (check.names.empty()) {
    log.debug(
        "last-run file conflicts all resolved in message metadata",
        {{"message_id", answer->message_id()}, {"conflict_count", static_cast<uint64_t>(answer->conflicts_size())}});
    co_return ConflictCheck{};
  }
  check.kind = ConflictCheck::Kind::unresolved;
  co_return check;
}

runtime::Task<ConflictGate::Decision> ConflictGate::check(const std::string& message_id) {
  const telemetry::Logger& log = session_.log();
  ConflictCheck check = co_await unresolved_file_conflicts(session_);
  // The time is read after the manager call, so a slow answer counts towards a budget that is
  // already running.
  const base::SteadyTime now = session_.options().clock->now();
  switch (check.kind) {
    case ConflictCheck::Kind::none:
      conflict_gate_since_.reset();
      metadata_retry_since_.reset();
      failures_ = 0;
      co_return Decision::open;

    case ConflictCheck::Kind::unavailable: {
      // A single failed read restarts the conflict budget: after 300 s of blocking and one
      // failure, the next unresolved answer counts from zero again.
      conflict_gate_since_.reset();
      if (!metadata_retry_since_) metadata_retry_since_ = now;
      // The first failure sets the start to `now`, so the difference is 0 and a wait always comes
      // first. If reads take no time and no ping arrives, the waits of 2, 4, 8, 16 and 30 s add up
      // to 60 s, and the sixth failure in a row gives up.
      if (now - *metadata_retry_since_ >= kConflictMetadataBudget) {
        log.warn("conflict metadata unavailable past budget; idling without claiming the queued message",
                 {{"message_id", message_id}});
        // Timer and count are cleared on giving up, so a check after the idle wait starts with a
        // full budget and the shortest delay.
        metadata_retry_since_.reset();
        failures_ = 0;
        gave_up_ = true;
        co_return Decision::idle;
      }
      // Stopping at the maximum keeps the count from wrapping to 0, which would drop the delay
      // back to 2 s.
      if (failures_ < UINT32_MAX) ++failures_;
      const base::Nanos delay = metadata_retry_delay(failures_);
      log.warn(
          "conflict metadata unavailable; retrying before claiming the queued message",
          {{"message_id", message_id},
           {"failures", failures_},
           {"delay_ms", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count())}});
      // A ping only shortens the wait. Either way the answer is to look again, and the failure
      // count and timer stay as they are.
      if (co_await session_.ping_or_elapsed(delay)) log.debug("conflict metadata wait woken by ping; rechecking");
      co_return Decision::recheck;
    }

    case ConflictCheck::Kind::unresolved: {
      metadata_retry_since_.reset();
      failures_ = 0;
      if (!conflict_gate_since_) conflict_gate_since_ = now;
      // With the 2 s poll this allows about 300 checks. Pings make checks come sooner but do not
      // extend the budget, since the start time is set only on the first blocked check.
      if (now - *conflict_gate_since_ >= kConflictGateBudget) {
        log.warn("conflict gate budget elapsed; idling without claiming the queued message",
                 {{"message_id", message_id}, {"unresolved_conflict_count", check.names.size()}});
        conflict_gate_since_.reset();
        gave_up_ = true;
        co_return Decision::idle;
      }
      log.info("session blocked on unresolved file conflicts in message metadata; not claiming next queued message",
               {{"message_id", message_id},
                {"unresolved_conflict_count", check.names.size()},
                {"unresolved_paths", telemetry::Bare{nlohmann::json(check.names).dump()}}});
      if (co_await session_.ping_or_elapsed(kConflictPollInterval)) {
        log.debug("conflict gate woken by ping; rechecking");
      } else {
        log.debug("conflict gate poll elapsed; rechecking");
      }
      co_return Decision::recheck;
    }
  }
  // Each case above returns, so this is reached only by a value outside the three kinds.
  co_return Decision::open;
}

}  // namespace session_control
