/*
 * Decides which assistant message a run writes into. A primary that already carries a link is
 * answered from its own field, with no call to the manager; only an unlinked one reaches the
 * creation helper, whose error goes back to the caller unchanged.
 */
#include "session_control/assistant_message.h"

#include <utility>

namespace session_control {
namespace {

runtime::Task<base::Result<std::string>> create_assistant_message(const DrainContext& session,
                                                                  const std::string& message_id) {
  const telemetry::Logger& log = session.log();
  log.info("creating new assistant message");
  proto::CreateAssistantMessageRequest request;
  request.set_session_id(session.id());
  request.set_content("");
  request.set_parent_message_id(message_id);
  request.set_role("");
  auto created = co_await session.client().create_assistant_message(request);
  // The second try overwrites `created`, so the check after it sees only the latest outcome: a
  // failure then a success yields an id, and two failures yield the second error. The first error
  // survives only in the log line.
  if (!created) {
    log.warn("failed to create assistant message; retrying once", {{"error", created.error().outermost()}});
    created = co_await session.client().create_assistant_message(request);
  }
  if (!created) co_return std::unexpected(std::move(created.error()));
  log.debug("assistant message created", {{"assistant_message_id", created->id()}});
  co_return created->id();
}

}  // namespace

runtime::Task<base::Result<std::string>> assistant_message_for(const DrainContext& session,
                                                               const proto::Message& primary) {
  if (!primary.assistant_message_id().empty()) {
    session.log().debug("reusing existing assistant message",
                        {{"assistant_message_id", primary.assistant_message_id()}});
    co_return primary.assistant_message_id();
  }
  co_return co_await create_assistant_message(session, primary.id());
}

}  // namespace session_control
