#include "session_control/idle_end.h"

#include <chrono>

namespace session_control {

runtime::Task<bool> idle_end(const DrainContext& session, WarmSessions& sessions, IdleReason reason,
                             uint64_t processed_count) {
  const telemetry::Logger& log = session.log();
  const base::Nanos idle_timeout = session.options().idle_timeout;
  const auto idle_secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(idle_timeout).count());
  if (reason == IdleReason::gate_gave_up) {
    log.info("conflict gate released; holding warm session until ping or idle timeout",
             {{"processed_count", processed_count}, {"idle_timeout_secs", idle_secs}});
  } else {
    log.info("queue drained; holding warm session for idle grace period",
             {{"processed_count", processed_count}, {"idle_timeout_secs", idle_secs}});
  }
  if (co_await session.ping_or_elapsed(idle_timeout)) {
    log.debug("warm session woken by ping; re-checking queue");
    co_return false;
  }

  // A ping that came after the wait stopped listening left its permit.
  const auto& notify = session.notify();
  if (notify->has_permit()) {
    co_await notify->wait();  // takes the stored permit at once
    log.debug("ping raced the idle timeout; re-checking queue");
    co_return false;
  }
  sessions.erase_registration(session.id(), notify);
  log.info("warm session idle grace period elapsed; shutting down", {{"processed_count", processed_count}});
  co_return true;
}

}  // namespace session_control
