/*
 * Converts a session's stored rows into the message list for the model, either from scratch or by
 * extending the previous run's transcript. The full route expands the skill rows, puts system rows
 * first, then lets one pass over the rows pair tool calls with their results. The warm route
 * copies the transcript and appends only the rows stored after it. Both routes end with a clear
 * pass over the finished list, budgeted with the summary's tokens; they differ in which cleared
 * set it works on, a throwaway one or the session's own. The token estimate runs the full route,
 * so it leaves the session's cleared set alone.
 */
#include "agent/history/conversion.h"

#include <algorithm>
#include <set>

#include "agent/history/budget.h"
#include "agent/history/persisted.h"
#include "agent/history/skill_expansion.h"
#include "agent/history/truncate.h"
#include "agent/media/media.h"
#include "base/ids.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "skills/refs.h"
#include "telemetry/log.h"

namespace agent::history {
namespace {

const telemetry::Logger kLog{"agent::history"};

using session::MessageRole;

// Shared by the full pass and the warm path so that a user row's text reads the same in both.
// Skill references are stripped from the row's content only; the prefix is added as built.
std::string user_text_of(const session::Session& session, const session::SessionMessage& row) {
  return sender_prefix(session.person_tokens, row.user_id, row.sent_at) + skills::refs::strip_skill_refs(row.content);
}

llm::Message tool_result_message(std::string call_id, std::string text) {
  return llm::UserMessage{{llm::ToolResultPart{std::move(call_id), {llm::TextPart{std::move(text)}}}}};
}

// Emits the rows in order. Calls that are still waiting for their result get
// the no-result answer right before the next message that is neither a
// result nor a further call of the same reply (consecutive call rows), and a
// result is shown only when it answers such a waiting call: the endpoint
// refuses a call without its answer and an answer without its call.
class MainPass {
 public:
  MainPass(const session::Session& session, const HistoryInputs& inputs,
           const std::map<size_t, std::string>& skill_texts, std::vector<llm::Message>& out)
      : session_(session), inputs_(inputs), skill_texts_(skill_texts), out_(out) {}

  void run() {
    const auto& rows = session_.messages;
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& row = rows[i];
      switch (row.role) {
        case MessageRole::User:
          emit(media::user_message_with_images_if(user_text_of(session_, row), inputs_.project_dir, inputs_.vision));
          break;
        case MessageRole::Assistant:
          // The text is held only when the very next row is a call, and that call either takes it
          // or clears it. Held text therefore cannot drift to a later, unrelated call.
          if (i + 1 < rows.size() && rows[i + 1].role == MessageRole::ToolCall) {
            held_text_ = row.content;
          } else {
            emit(llm::assistant_text(row.content));
          }
          break;
        // Already placed at the front by to_model_messages; skipping it here also leaves waiting
        // calls untouched.
        case MessageRole::System: break;
        case MessageRole::Skill: skill(i, row); break;
        case MessageRole::ToolCall: tool_call(row); break;
        case MessageRole::ToolResult: tool_result(row); break;
      }
    }
    // Calls at the end of the rows have no later message to trigger their answer.
    answer_waiting_calls();
  }

 private:
  // The answers must go out before the message, or another message would stand between a call and
  // its answer.
  void emit(llm::Message message) {
    answer_waiting_calls();
    out_.push_back(std::move(message));
    after_call_ = false;
  }

  // Answers go out in call order. The ids are moved from, so the list is cleared before anything
  // can read it again.
  void answer_waiting_calls() {
    for (std::string& id : waiting_) out_.push_back(tool_result_message(std::move(id), std::string(kNoResultRecorded)));
    waiting_.clear();
  }

  void skill(size_t index, const session::SessionMessage& row) {
    const std::string name(base::trim(row.content));
    // Names compare trimmed, so "pdf" and " pdf " count as one. A blank or repeated name returns
    // before emit and does not force answers for waiting calls.
    if (name.empty() || !skills_seen_.insert(name).second) return;
    auto it = skill_texts_.find(index);
    emit(llm::user_text(it == skill_texts_.end() ? std::string() : it->second));
  }

  // A row that cannot become a call is dropped whole, together with the assistant text held for
  // it. Its id never enters waiting_, so its result row is dropped later as well.
  void tool_call(const session::SessionMessage& row) {
    auto call = PersistedToolCall::parse(row.content);
    if (!call || call->tool_name.empty()) {
      held_text_.clear();
      return;
    }
    // The row's reader bounds its nesting; the value becomes its compact text.
    std::optional<llm::ToolArguments> arguments =
        call->arguments.is_null() ? llm::ToolArguments() : llm::ToolArguments::of_value(call->arguments);
    if (!arguments) {
      held_text_.clear();
      return;
    }
    llm::AssistantMessage message;
    if (!held_text_.empty()) message.content.push_back(llm::TextPart{std::move(held_text_)});
    // A moved-from string has an unspecified value, so it is emptied explicitly; otherwise the
    // next call could repeat text.
    held_text_.clear();
    // A call without an id still needs one to be answered under. No stored result can carry the
    // fresh id, so such a call ends with the no-result answer.
    std::string id = call->tool_call_id.empty() ? base::new_uuid_v4() : call->tool_call_id;
    message.content.push_back(llm::ToolCallPart{id, call->tool_name, std::move(*arguments)});
    // A call right after a call belongs to the same reply: the calls before
    // it still wait for their results.
    if (after_call_) {
      out_.push_back(std::move(message));
    } else {
      emit(std::move(message));
    }
    // Both updates follow the push: emit resets the flag, and an id queued earlier would be
    // answered ahead of its own call.
    after_call_ = true;
    waiting_.push_back(std::move(id));
  }

  // With c1 and c2 waiting, a result for c2 goes out at once and c1 keeps waiting. A following
  // call c3 then finds after_call_ false, goes through emit, and c1 gets its no-result answer
  // first.
  void tool_result(const session::SessionMessage& row) {
    auto result = parse_persisted_tool_result(row.content);
    if (!result || result->tool_call_id.empty()) return;
    auto it = std::find(waiting_.begin(), waiting_.end(), result->tool_call_id);
    if (it == waiting_.end()) return;
    waiting_.erase(it);
    // Pushed directly, because emit would answer the other waiting calls before their own result
    // rows are reached.
    out_.push_back(
        tool_result_message(std::move(result->tool_call_id), truncate_tool_result(result->output, kToolResultLimit)));
    after_call_ = false;
  }

  // The pass only borrows its inputs and the output list, so they must outlive it.
  const session::Session& session_;
  const HistoryInputs& inputs_;
  const std::map<size_t, std::string>& skill_texts_;
  std::vector<llm::Message>& out_;
  std::string held_text_;
  // Ids of calls already in out_ but not yet answered, in call order.
  std::vector<std::string> waiting_;
  bool after_call_ = false;  // the last message out is a call
  std::set<std::string, std::less<>> skills_seen_;
};

bool transcript_fits(const session::Session& session) {
  if (!session.model_transcript) return false;
  const auto& transcript = *session.model_transcript;
  const uint64_t n = session.messages.size();
  const uint64_t m = transcript.message_count;
  // Rejecting zero first keeps the index m - 1 below from wrapping around.
  if (m < 1 || m > n) return false;
  if (session.messages[m - 1].id != transcript.last_message_id) return false;
  // With 3 rows and a count of 2, row 1 must carry the recorded id and only row 2 is checked here.
  // A count equal to the row count leaves an empty range, which passes.
  return std::all_of(session.messages.begin() + static_cast<std::ptrdiff_t>(m), session.messages.end(),
                     [](const session::SessionMessage& row) {
                       return row.role == MessageRole::User || row.role == MessageRole::Skill;
                     });
}

}  // namespace

std::string sender_prefix(const std::map<std::string, std::string, std::less<>>& person_placeholders,
                          std::string_view user_id, std::string_view sent_at) {
  const std::string tag = sent_at.empty() ? std::string() : "[" + std::string(sent_at) + "]";
  if (user_id.empty()) return tag.empty() ? std::string() : tag + " ";
  std::string out = "@" + std::string(user_id);
  // The map's transparent comparator lets the view be looked up without building a string.
  if (auto it = person_placeholders.find(user_id); it != person_placeholders.end()) out += " (" + it->second + ")";
  if (!tag.empty()) out += " " + tag;
  out += ": ";
  return out;
}

std::vector<llm::Message> to_model_messages(const session::Session& session, const HistoryInputs& inputs) {
  const auto skill_texts = expand_skills_for_model(session.messages, inputs.skills, inputs.skill_cache_root);
  std::vector<llm::Message> out;
  for (const auto& row : session.messages) {
    if (row.role == MessageRole::System) out.push_back(llm::SystemMessage{row.content});
  }
  MainPass(session, inputs, skill_texts, out).run();
  ClearedSet fresh;
  clear_pass(out, fresh, ClearBudget{session.clear_budget, summary_token_count(session)});
  kLog.debug("converted session history for model context", {{"source_messages", session.messages.size()}});
  return out;
}

std::vector<llm::Message> model_history_for_run(const session::Session& session, const HistoryInputs& inputs) {
  if (!transcript_fits(session)) return to_model_messages(session, inputs);
  const auto& transcript = *session.model_transcript;
  const size_t m = transcript.message_count;
  // Names from rows the transcript already covers are seeded here, so a skill repeated after the
  // transcript is not sent again.
  std::set<std::string, std::less<>> skills_seen;
  for (size_t i = 0; i < m; ++i) {
    if (session.messages[i].role == MessageRole::Skill)
      skills_seen.insert(std::string(base::trim(session.messages[i].content)));
  }
  // A copy, since the clear pass edits the list and the stored transcript must stay as it was.
  std::vector<llm::Message> out = transcript.messages;
  for (size_t i = m; i < session.messages.size(); ++i) {
    const auto& row = session.messages[i];
    if (row.role == MessageRole::Skill) {
      const std::string name(base::trim(row.content));
      if (name.empty() || !skills_seen.insert(name).second) continue;
      out.push_back(llm::user_text(expand_skill_marker(name, inputs.skills, inputs.skill_cache_root)));
    } else {
      out.push_back(llm::user_text(user_text_of(session, row)));
    }
  }
  const ClearBudget budget{session.clear_budget, summary_token_count(session)};
  // Runs under the set's lock, so reading old clearings and recording new ones is one step.
  session.cleared_tool_calls.with([&](ClearedSet& cleared) { clear_pass(out, cleared, budget); });
  kLog.debug("reusing warm model transcript for history",
             {{"reused", transcript.messages.size()}, {"total", out.size()}});
  return out;
}

uint64_t estimate_model_facing_tokens(const session::Session& session, const std::vector<skills::Skill>& skills,
                                      const std::optional<std::filesystem::path>& skill_cache_root) {
  const auto messages = to_model_messages(session, HistoryInputs{skills, skill_cache_root, std::nullopt, false});
  return base::saturating_add(summary_token_count(session), estimate_messages_tokens(messages));
}

// Only the text is limited, not the speaker: "assistant" with 70,000 ASCII bytes gives 11 + 65,536
// bytes.
std::string compaction_transcript_line(std::string_view speaker, std::string_view text) {
  std::string out(speaker);
  out += ": ";
  out += base::truncate_utf8(text, kToolResultLimit);
  return out;
}

}  // namespace agent::history
