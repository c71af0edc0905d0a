#include "agent/history/persisted.h"

namespace agent::history {
namespace {

// The object of a row, or none when the text is not one (or repeats a key).
std::optional<base::Json> read_object(std::string_view text) {
  auto parsed = base::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A key that may be absent but, when present, must be a string.
bool optional_string(const base::Json& object, std::string_view key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<PersistedToolCall> PersistedToolCall::parse(std::string_view text) {
  auto object = read_object(text);
  if (!object) return std::nullopt;
  auto id = base::get_string(*object, "tool_call_id");
  auto name = base::get_string(*object, "tool_name");
  if (!id || !name) return std::nullopt;
  PersistedToolCall call{std::move(*id), std::move(*name), nullptr};
  if (auto it = object->find("arguments"); it != object->end()) call.arguments = std::move(*it);
  return call;
}

std::string PersistedToolCall::serialize() const {
  return base::to_compact(base::Json{{"tool_call_id", tool_call_id}, {"tool_name", tool_name}, {"arguments", arguments}});
}

std::optional<PersistedToolResult> PersistedToolResult::parse(std::string_view text) {
  auto object = read_object(text);
  if (!object) return std::nullopt;
  auto id = base::get_string(*object, "tool_call_id");
  if (!id) return std::nullopt;
  PersistedToolResult result{std::move(*id), "", ""};
  if (!optional_string(*object, "status", result.status) || !optional_string(*object, "output", result.output)) {
    return std::nullopt;
  }
  return result;
}

std::string PersistedToolResult::serialize() const {
  return base::to_compact(base::Json{{"tool_call_id", tool_call_id}, {"status", status}, {"output", output}});
}

std::optional<ParsedToolResult> parse_persisted_tool_result(std::string_view text) {
  auto result = PersistedToolResult::parse(text);
  if (!result) return std::nullopt;
  return ParsedToolResult{std::move(result->tool_call_id), std::move(result->output)};
}

}  // namespace agent::history
