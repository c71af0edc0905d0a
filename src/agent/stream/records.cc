/*
 * Builds the JSON records that a run publishes. The kind-specific builders choose their fields and
 * their order, then hand them to make_record, which puts the two ids in front and wraps everything
 * in "type" and "data". Optional fields are left out when their value is empty rather than sent as
 * empty strings. add_parent_keys works on a finished record instead, so it can be applied to any
 * kind. cut_event_text is separate: the builders do not call it, so a text must be cut before it
 * is passed in.
 */
#include "agent/stream/records.h"

#include "agent/stream/run_task.h"
#include "base/utf8.h"

namespace agent::stream {

std::string cut_event_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The cut may fall short of the limit to avoid splitting a character. The suffix is added on
  // top, so the result can be longer than the limit.
  std::string_view kept = base::truncate_utf8(text, limit);
  std::string out(kept);
  // The count is in bytes, despite the word "chars", and is taken from what was really kept: 9000
  // bytes with 8192 kept gives 808.
  out += "\n...[truncated " + std::to_string(text.size() - kept.size()) + " chars]";
  return out;
}

EventMap make_record(std::string_view kind, std::string_view session_id, std::string_view message_id,
                     std::vector<std::pair<std::string, base::Json>> fields) {
  base::Json data = base::Json::object();
  data["session_id"] = session_id;
  data["message_id"] = message_id;
  // Fields are assigned by key, so one that repeats an earlier key replaces that value in place
  // and adds no second entry.
  for (auto& [key, value] : fields) data[key] = std::move(value);
  EventMap record = base::Json::object();
  record["type"] = kind;
  record["data"] = std::move(data);
  return record;
}

EventMap agent_start_record(std::string_view session_id, std::string_view message_id, std::string_view in_reply_to) {
  std::vector<std::pair<std::string, base::Json>> fields;
  if (!in_reply_to.empty()) fields.emplace_back("in_reply_to", in_reply_to);
  return make_record("agent_start", session_id, message_id, std::move(fields));
}

// Shares its type with the ended record below; "tool_status" and the call id are what tell the two
// apart and link them. There is no "content" or "duration_ms" yet.
EventMap tool_call_running_record(std::string_view session_id, std::string_view message_id, std::string_view call_id,
                                  std::string_view tool_name, std::string_view arguments_preview) {
  return make_record("agent_tool_call", session_id, message_id,
                     {{"tool_call_id", call_id},
                      {"tool_name", tool_name},
                      {"tool_arguments", arguments_preview},
                      {"tool_status", "running"}});
}

EventMap tool_call_ended_record(std::string_view session_id, std::string_view message_id, std::string_view call_id,
                                std::string_view tool_name, std::string_view arguments_preview,
                                std::string_view content, std::string_view status, uint64_t duration_ms) {
  return make_record("agent_tool_call", session_id, message_id,
                     {{"tool_call_id", call_id},
                      {"tool_name", tool_name},
                      {"tool_arguments", arguments_preview},
                      {"content", content},
                      {"tool_status", status},
                      {"duration_ms", duration_ms}});
}

EventMap turn_retried_record(std::string_view session_id, std::string_view message_id, std::string_view content) {
  return make_record("agent_turn_retried", session_id, message_id, {{"content", content}});
}

EventMap agent_end_success_record(std::string_view session_id, std::string_view message_id, std::string_view content,
                                  uint64_t input_tokens, uint64_t output_tokens) {
  return make_record(
      "agent_end", session_id, message_id,
      {{"content", content}, {"success", true}, {"input_tokens", input_tokens}, {"output_tokens", output_tokens}});
}

// Carries "error" in place of the content and token counts, so a reader has to look at "success"
// before expecting those.
EventMap agent_end_failure_record(std::string_view session_id, std::string_view message_id, std::string_view error) {
  return make_record("agent_end", session_id, message_id, {{"success", false}, {"error", error}});
}

EventMap delta_record(std::string_view kind, std::string_view session_id, std::string_view message_id,
                      std::string_view content) {
  std::vector<std::pair<std::string, base::Json>> fields{{"content", content}};
  // Only message text is marked as a delta; a thought record has no such key at all, not a false
  // one.
  if (kind == "agent_message") fields.emplace_back("delta", true);
  return make_record(kind, session_id, message_id, std::move(fields));
}

// The parent keys are in the same order as in add_parent_keys. When the publisher applies that
// function to this record, the values and places therefore stay the same.
EventMap subagent_started_record(std::string_view session_id, std::string_view message_id, const ParentLink& parent) {
  std::vector<std::pair<std::string, base::Json>> fields{{"parent_session_id", parent.parent_session_id},
                                                         {"parent_message_id", parent.parent_message_id},
                                                         {"subagent_name", parent.subagent_name}};
  if (!parent.subagent_title.empty()) fields.emplace_back("subagent_title", parent.subagent_title);
  return make_record("subagent_started", session_id, message_id, std::move(fields));
}

void add_parent_keys(EventMap& record, const ParentLink& parent) {
  if (!record.is_object()) return;
  auto data = record.find("data");
  // The checks run in this order because data may only be dereferenced once it is known not to be
  // the end.
  if (data == record.end() || !data->is_object()) return;
  (*data)["parent_session_id"] = parent.parent_session_id;
  (*data)["parent_message_id"] = parent.parent_message_id;
  (*data)["subagent_name"] = parent.subagent_name;
  // With an empty title, a "subagent_title" already in the record is left as it is, unlike the
  // three keys above, which are overwritten.
  if (!parent.subagent_title.empty()) (*data)["subagent_title"] = parent.subagent_title;
}

}  // namespace agent::stream
