/*
 * Slips queued user messages into the output of a tool call that has just finished.
 * on_tool_outcome filters and spaces the checks, claim_queued marks messages as taken and records
 * them in unread_, and the answer is the old output with the messages added. A successful model
 * request empties unread_; whatever is still there when requeue_unread runs is either found in a
 * stored result or queued again. The steps share unread_, whose order must match the order of the
 * claims.
 */
#include "agent/steering/steering.h"

#include <utility>

#include "agent/history/conversion.h"
#include "base/json.h"
#include "base/utf8.h"
#include "telemetry/log.h"

namespace agent::steering {
namespace {

const telemetry::Logger log{"agent::steering"};

constexpr std::string_view kClaimableRole = "user";
constexpr std::string_view kSkillReference = "<<skill:";
constexpr std::string_view kClaimedStatus = "done";
constexpr std::string_view kQueuedStatus = "queued";

std::string steered_into_json(std::string_view assistant_id) {
  base::Json note = base::Json::object();
  note["steered_into"] = std::string(assistant_id);
  return base::to_compact(note);
}

// The text of an output of exactly one text part.
const std::string* single_text(const llm::ToolOutput& output) {
  // The pointer returned below aims into the output, so it is good only as long as that output is
  // left alone.
  if (output.content.size() != 1) return nullptr;
  const auto* text = std::get_if<llm::TextPart>(&output.content.front());
  return text == nullptr ? nullptr : &text->text;
}

}  // namespace

// Each steered line brings its own leading line break, so the notice is added without one at its
// end.
std::string with_steering(std::string_view tool_output, const std::vector<proto::Message>& claimed,
                          const PersonTokens& person_tokens) {
  std::string out(tool_output);
  out += "\n\n";
  out += kSteeringNotice;
  for (const proto::Message& message : claimed) out += steered_line(message, person_tokens);
  return out;
}

std::string steered_line(const proto::Message& message, const PersonTokens& person_tokens) {
  std::string line = "\n";
  line += history::sender_prefix(person_tokens, message.user_id(), message.sent_at());
  line += base::trim(message.content());
  return line;
}

// The clock is read from options_, not from the parameter, which has been moved from by then. This
// relies on options_ being declared before clock_, as members are initialized in declaration
// order.
SteeringHook::SteeringHook(manager::WorkspaceManagerClient client, Options options)
    : client_(std::move(client)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemClock::get()) {}

bool SteeringHook::observes(llm::HookEventKind kind) const {
  return kind == llm::HookEventKind::ToolCall || kind == llm::HookEventKind::ModelRequest;
}

// Only what can be carried over as plain text qualifies: a message with media or a skill reference
// stays queued, as does one without an id, which a status update could not name.
bool SteeringHook::qualifies(const proto::Message& message) const {
  return message.role() == kClaimableRole && !message.id().empty() && message.id() != options_.in_reply_to &&
         !base::trim(message.content()).empty() && message.media().empty() &&
         message.content().find(kSkillReference) == std::string::npos;
}

runtime::Task<std::vector<proto::Message>> SteeringHook::claim_queued() {
  std::vector<proto::Message> claimed;
  auto queue = co_await client_.get_pending_messages(options_.session_id);
  if (!queue) {
    log.warn("steering: could not read the queue",
             {{"error", queue.error().to_string()}, {"session_id", options_.session_id}});
    // The caller can't tell a failed read from an empty queue; both leave the tool output as it
    // was.
    co_return claimed;
  }
  for (const proto::Message& message : queue->messages()) {
    if (!qualifies(message)) continue;
    proto::UpdateMessageStatusRequest request;
    request.set_session_id(options_.session_id);
    request.set_message_id(message.id());
    request.set_status(std::string(kClaimedStatus));
    request.set_metadata_json(steered_into_json(options_.assistant_id));
    auto updated = co_await client_.update_message_status(std::move(request));
    if (!updated) {
      log.warn("steering: could not claim a queued message; it will run after this one",
               {{"error", updated.error().to_string()}, {"message_id", message.id()}});
      // A message whose update failed enters neither list, so it is not shown to the model now and
      // not requeued later.
      continue;
    }
    // Recorded only once the update has succeeded. Both lists grow together, and on_tool_outcome
    // pairs their entries by position.
    unread_.push_back(Claim{message.id(), "", ""});
    claimed.push_back(message);
  }
  co_return claimed;
}

runtime::Task<llm::ToolOutcomeAnswer> SteeringHook::on_tool_outcome(llm::RunContext&,
                                                                    const llm::ToolCallOutcome& outcome) {
  const std::string* text = single_text(outcome.output);
  if (text == nullptr) co_return std::nullopt;
  // A paused or denied call ends the run's step: nothing is steered into it.
  if (outcome.output.result_class != llm::ToolResultClass::Normal) co_return std::nullopt;
  // The guard lives until this coroutine ends, so it spans the awaited queue read and the claims.
  // A second outcome arriving meanwhile does not wait; it leaves its output unchanged.
  auto guard = check_lock_.try_lock();
  if (!guard) co_return std::nullopt;
  const base::SteadyTime now = clock_.now();
  // The cast drops fractions of a second: 2900 ms counts as 2 and is skipped, 3000 ms counts as 3
  // and reads. The first outcome finds no stamp and goes straight on.
  if (last_check_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_check_) < kQueueReadSpacing) {
    co_return std::nullopt;
  }
  // Stamped before the read, so a failed read also spaces the next one.
  last_check_ = now;
  // The output may be replaced by an earlier hook while we wait; keep our copy.
  const std::string tool_output = *text;
  const std::string tool_name = outcome.call.name;
  // Claims from earlier calls may still be unread, so the new ones start here. With two old
  // claims, first is 2 and unread_[2] belongs to claimed[0].
  const size_t first = unread_.size();
  std::vector<proto::Message> claimed = co_await claim_queued();
  if (claimed.empty()) co_return std::nullopt;
  // The claims just made ride on this call's output.
  for (size_t i = first; i < unread_.size() && i - first < claimed.size(); ++i) {
    unread_[i].tool_call_id = outcome.call.call_id;
    unread_[i].line = steered_line(claimed[i - first], options_.person_tokens);
  }
  log.info("steering: queued user message handed to the running agent",
           {{"session_id", options_.session_id}, {"messages", claimed.size()}, {"tool", tool_name}});
  std::vector<llm::ToolResultContent> rewritten;
  rewritten.emplace_back(llm::TextPart{with_steering(tool_output, claimed, options_.person_tokens)});
  // Replaces the whole output with one text part, the original text at its front.
  co_return rewritten;
}

runtime::Task<void> SteeringHook::on_model_request_outcome(llm::RunContext&, const llm::ModelRequestOutcome& outcome) {
  // A request that reached the model with the steered output carried the
  // messages; a failed one did not, and the run's failure requeues them.
  if (outcome.result.has_value()) unread_.clear();
  co_return;
}

std::vector<std::string> SteeringHook::unread_claims() const {
  std::vector<std::string> ids;
  for (const Claim& claim : unread_) ids.push_back(claim.message_id);
  return ids;
}

runtime::Task<void> SteeringHook::requeue_unread(StoredInResult stored) {
  // Emptied before the first await, so a second call finds nothing to requeue and the loop runs
  // over a list that no other coroutine can change.
  std::vector<Claim> claims = std::exchange(unread_, {});
  for (const Claim& claim : claims) {
    const std::string& id = claim.message_id;
    // Stored with the run's tool results, the next run reads it there:
    // queued again it would be answered twice.
    if (stored && !claim.tool_call_id.empty() && stored(claim.tool_call_id, claim.line)) {
      log.info("steering: claimed message kept in a stored tool result; not queued again",
               {{"session_id", options_.session_id}, {"message_id", id}, {"tool_call_id", claim.tool_call_id}});
      continue;
    }
    // No metadata is set here, so the request changes the status without sending a new
    // steered_into note.
    proto::UpdateMessageStatusRequest request;
    request.set_session_id(options_.session_id);
    request.set_message_id(id);
    request.set_status(std::string(kQueuedStatus));
    auto updated = co_await client_.update_message_status(std::move(request));
    // A failure is logged and the loop goes on, so one bad update does not keep the remaining
    // messages from being requeued.
    if (!updated) {
      log.warn("steering: could not put a claimed message back in the queue",
               {{"error", updated.error().to_string()}, {"message_id", id}});
    } else {
      log.info("steering: claimed message put back in the queue for the next run",
               {{"session_id", options_.session_id}, {"message_id", id}});
    }
  }
}

}  // namespace agent::steering
