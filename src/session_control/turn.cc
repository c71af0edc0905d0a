/*
 * Prepares the input of one run in two steps that share the session. Claiming extends the
 * session's history in place; building then takes the session by value, so a message claimed
 * afterwards would not reach that turn.
 */
#include "session_control/turn.h"

#include <algorithm>
#include <utility>

#include "runner/stored_session.h"
#include "session_control/batch_claim.h"

namespace session_control {

runtime::Task<void> claim_joined(const DrainContext& drain, const std::vector<proto::Message>& joined,
                                 session::Session& session) {
  for (const proto::Message& m : joined) {
    // The claim comes before the append: a message whose claim fails runs later, and having it in
    // this history as well would deliver it twice.
    if (!co_await drain.set_status_or_warn(m.id(), kStatusDone,
                                           "could not claim a queued message into this run; it will run after it")) {
      continue;
    }
    // A message already in the history is still marked done above, just not appended again. An
    // empty id matches nothing, so such a message is always appended.
    const bool known = !m.id().empty() && std::any_of(session.messages.begin(), session.messages.end(),
                                                      [&](const session::SessionMessage& s) { return s.id == m.id(); });
    if (known) continue;
    for (session::SessionMessage& s : runner::parse_manager_messages(std::vector<proto::Message>{m})) {
      session.messages.push_back(std::move(s));
    }
  }
}

runner::SessionTurn build_turn(session::Session session, const std::string& session_id, const proto::Message& primary,
                               std::string assistant_id) {
  runner::SessionTurn turn;
  turn.session = std::move(session);
  turn.session_id = session_id;
  turn.message_id = primary.id();
  turn.assistant_id = std::move(assistant_id);
  turn.prompt = primary.content();
  turn.user_id = primary.user_id();
  turn.model = primary.model();
  turn.trace = agent::RunTrace();
  // A stamped window below 1 names none: as unsigned it would switch the
  // context budget off.
  turn.context_window = primary.context_window() > 0 ? static_cast<uint64_t>(primary.context_window()) : 0;
  turn.reasoning_effort = primary.reasoning_effort();
  turn.reasoning_param = primary.reasoning_param();
  // Copied only when the message carries the field, so an absent value keeps the turn's default
  // instead of reading as false.
  if (primary.has_supports_vision()) turn.supports_vision = primary.supports_vision();
  turn.media.assign(primary.media().begin(), primary.media().end());
  turn.sent_at = primary.sent_at();
  return turn;
}

}  // namespace session_control
