#include "agent/history/persisted.h"

#include <simdjson.h>

#include <algorithm>
#include <vector>

#include "llm/tool_arguments.h"

namespace agent::history {
namespace {

// The object of a row, or none when the text is not one (or repeats a key,
// or nests its arguments deeper than a call may).
std::optional<base::Json> read_object(std::string_view text) {
  auto parsed = llm::parse_bounded(text, llm::JsonReading::Strict, llm::kMaxArgumentNesting + 1);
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

// Whether any object in the value repeats a key.
bool has_duplicate_key(simdjson::dom::element value) {
  if (value.is_array()) {
    const simdjson::dom::array items = value.get_array().value_unsafe();
    for (simdjson::dom::element item : items) {
      if (has_duplicate_key(item)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  std::vector<std::string_view> keys;
  const simdjson::dom::object object = value.get_object().value_unsafe();
  for (simdjson::dom::key_value_pair field : object) {
    if (std::find(keys.begin(), keys.end(), field.key) != keys.end()) return true;
    keys.push_back(field.key);
    if (has_duplicate_key(field.value)) return true;
  }
  return false;
}

enum class FastRead { Read, NotARow, Undecided };

// Result rows hold up to 64 KiB of output and are read for every history:
// simdjson reads them far faster than the DOM reader. Anything it cannot
// decide (its own limits, odd numbers) goes to the strict reader instead.
FastRead read_result_fast(std::string_view text, PersistedToolResult& out) {
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return FastRead::Undecided;
  if (!root.is_object() || has_duplicate_key(root)) return FastRead::NotARow;
  bool have_id = false;
  const simdjson::dom::object object = root.get_object().value_unsafe();
  for (simdjson::dom::key_value_pair field : object) {
    std::string* target = field.key == "tool_call_id" ? &out.tool_call_id
                          : field.key == "status"     ? &out.status
                          : field.key == "output"     ? &out.output
                                                      : nullptr;
    if (target == nullptr) continue;
    std::string_view value;
    if (field.value.get_string().get(value) != simdjson::SUCCESS) return FastRead::NotARow;
    target->assign(value);
    have_id = have_id || target == &out.tool_call_id;
  }
  return have_id ? FastRead::Read : FastRead::NotARow;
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
  return base::to_compact(
      base::Json{{"tool_call_id", tool_call_id}, {"tool_name", tool_name}, {"arguments", arguments}});
}

std::optional<PersistedToolResult> PersistedToolResult::parse(std::string_view text) {
  PersistedToolResult fast;
  switch (read_result_fast(text, fast)) {
    case FastRead::Read: return fast;
    case FastRead::NotARow: return std::nullopt;
    case FastRead::Undecided: break;
  }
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
