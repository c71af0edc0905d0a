// Agent event records: the JSON objects a run publishes to the workspace
// manager, {"type": kind, "data": {...}}, with every kind's data keys in
// their fixed order ("session_id" and "message_id" first). The key order
// goes unchanged onto the wire. Pure builders; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace agent::stream {

struct ParentLink;

// One record before serialisation (an ordered JSON object).
using EventMap = base::Json;

// Tool arguments and results in published records are cut to this many bytes.
inline constexpr std::size_t kEventTextLimit = 8192;

// `text` unchanged when it fits the limit, else its longest prefix of at most
// `limit` bytes ending on a character boundary and
// "\n...[truncated {n} chars]", n the bytes removed.
std::string cut_event_text(std::string_view text, std::size_t limit = kEventTextLimit);

// {"type": kind, "data": {"session_id", "message_id", then `fields` in order}}.
EventMap make_record(std::string_view kind, std::string_view session_id, std::string_view message_id,
                     std::vector<std::pair<std::string, base::Json>> fields);

EventMap agent_start_record(std::string_view session_id, std::string_view message_id, std::string_view in_reply_to);
EventMap tool_call_running_record(std::string_view session_id, std::string_view message_id, std::string_view call_id,
                                  std::string_view tool_name, std::string_view arguments_preview);
// `status` is "completed" or "denied".
EventMap tool_call_ended_record(std::string_view session_id, std::string_view message_id, std::string_view call_id,
                                std::string_view tool_name, std::string_view arguments_preview,
                                std::string_view content, std::string_view status, uint64_t duration_ms);
EventMap turn_retried_record(std::string_view session_id, std::string_view message_id, std::string_view content);
EventMap agent_end_success_record(std::string_view session_id, std::string_view message_id, std::string_view content,
                                  uint64_t input_tokens, uint64_t output_tokens);
EventMap agent_end_failure_record(std::string_view session_id, std::string_view message_id, std::string_view error);
// "agent_message" (with "delta": true) or "agent_thought".
EventMap delta_record(std::string_view kind, std::string_view session_id, std::string_view message_id,
                      std::string_view content);
EventMap subagent_started_record(std::string_view session_id, std::string_view message_id, const ParentLink& parent);

// Adds the parent keys to a sub-agent run's record: an existing key keeps
// its place and takes the parent's value. A record without an object "data"
// is left alone.
void add_parent_keys(EventMap& record, const ParentLink& parent);

}  // namespace agent::stream
