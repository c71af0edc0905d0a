/*
 * Turns the manager's pending list into one unit of work, sets message statuses, and loads
 * sessions. next_pending_message fetches the list and leaves the choice to take_batch, which does
 * no I/O; fetching sets no status here, so that takes a separate call to one of the mark
 * functions. load_session stands apart: it joins two manager answers, builds the model off the
 * loop and checks the project id last. The coroutines take the client and strings by value, so the
 * arguments stay alive in the coroutine frame across each suspension.
 */
#include "session_control/batch_claim.h"

#include <utility>

#include "base/error.h"
#include "base/file.h"
#include "base/utf8.h"
#include "runner/stored_session.h"
#include "runtime/blocking.h"
#include "runtime/timer.h"
#include "telemetry/log.h"

namespace session_control {
namespace {

const telemetry::Logger log{"manager::session_drain"};

// Unicode white space counts: a text of only U+3000 is blank too.
bool is_blank(std::string_view text) { return base::trim(text).empty(); }

// A message that can be joined to the one after it: plain text only, and not
// tied to an assistant message.
bool is_plain(const proto::Message& m) {
  // Failing one of these tests is enough to end a batch at this message. The skill marker counts
  // anywhere in the text, not just at its start.
  return !m.id().empty() && m.assistant_message_id().empty() && m.media_size() == 0 && !is_blank(m.content()) &&
         m.content().find(kSkillMarker) == std::string::npos;
}

}  // namespace

std::optional<Batch> take_batch(std::vector<proto::Message> pending) {
  if (pending.empty()) return std::nullopt;
  Batch batch;
  std::size_t current = 0;
  // Each step looks at two messages: the current one must be plain to be joined, and the next must
  // be unlinked, since it may become the primary. The next need not be plain: with a plain A and
  // an attachment B, A is joined and B is the primary. If B is linked instead, A stays the primary
  // and B is left out. The `+ 1` bound keeps one message back, so a non-empty list always gives a
  // primary.
  while (current + 1 < pending.size() && is_plain(pending[current]) &&
         pending[current + 1].assistant_message_id().empty()) {
    batch.joined.push_back(std::move(pending[current]));
    ++current;
  }
  // This element has not been moved from yet: the loop moves an element only just before stepping
  // past it.
  batch.primary = std::move(pending[current]);
  return batch;
}

runtime::Task<base::Result<std::optional<Batch>>> next_pending_message(manager::WorkspaceManagerClient client,
                                                                       std::string session_id) {
  CO_TRY_ASSIGN(auto answer, co_await client.get_pending_messages(session_id));
  // Taken from the answer because `pending` is given away to take_batch. It counts the messages
  // left out of the batch too, so it can exceed the joined messages plus one.
  const std::size_t pending_count = static_cast<std::size_t>(answer.messages_size());
  std::vector<proto::Message> pending(std::make_move_iterator(answer.mutable_messages()->begin()),
                                      std::make_move_iterator(answer.mutable_messages()->end()));
  std::optional<Batch> batch = take_batch(std::move(pending));
  if (!batch) {
    log.debug("no queued message available", {{"session_id", session_id}, {"pending_count", pending_count}});
    co_return std::optional<Batch>();
  }
  log.debug("selected next queued message", {{"session_id", session_id},
                                             {"pending_count", pending_count},
                                             {"message_id", batch->primary.id()},
                                             {"joined_messages", batch->joined.size()},
                                             {"prompt_len", batch->primary.content().size()}});
  co_return batch;
}

runtime::Task<base::Result<void>> mark_user_message_status(manager::WorkspaceManagerClient client,
                                                           std::string session_id, std::string message_id,
                                                           std::string status) {
  proto::UpdateMessageStatusRequest request;
  request.set_session_id(std::move(session_id));
  request.set_message_id(std::move(message_id));
  request.set_status(std::move(status));
  CO_TRY(co_await client.update_message_status(std::move(request)));
  co_return base::Result<void>();
}

runtime::Task<base::Result<void>> mark_user_message_status_retry(manager::WorkspaceManagerClient client,
                                                                 std::string session_id, std::string message_id,
                                                                 std::string status) {
  // The first call gets copies, because the log line and the second call still need the values;
  // only the last use moves them.
  auto first = co_await mark_user_message_status(client, session_id, message_id, status);
  if (first) co_return first;
  log.warn("user message status update failed; retrying once", {{"error", first.error().outermost()},
                                                                {"session_id", session_id},
                                                                {"message_id", message_id},
                                                                {"status", status}});
  co_return co_await mark_user_message_status(std::move(client), std::move(session_id), std::move(message_id),
                                              std::move(status));
}

runtime::Task<base::Result<session::Session>> load_session(manager::WorkspaceManagerClient client,
                                                           std::string session_id) {
  // The first failure ends both calls.
  CO_TRY_ASSIGN(auto both,
                co_await runtime::all_ok(client.get_session(session_id), client.get_session_messages(session_id)));
  // The closure takes over both answers by move, so the job on the blocking pool owns its data.
  // The session id is copied, since the log line below still uses it.
  auto& [stored, rows] = both;
  // Counting the tokens of the whole history is too heavy for the loop.
  auto build = [session_id, stored = std::move(stored), rows = std::move(rows)] {
    return runner::session_from_manager(session_id, stored, rows.messages());
  };
  session::Session session = co_await runtime::on_blocking_pool(std::move(build));
  // The project id names the project's directory under the workspace root.
  if (session.project_id && !base::is_plain_segment(*session.project_id)) {
    // The whole load fails instead of dropping the id, so no caller receives a session whose
    // project directory would resolve elsewhere, as with `..` or `a/b`. A session without a
    // project id passes.
    co_return base::fail("workspace manager sent a project id that is not a plain path segment");
  }
  log.info("load_session", {{"session_id", session_id}, {"message_count", session.messages.size()}});
  co_return session;
}

}  // namespace session_control
