// The JSON contents of session rows with role "tool_call" and "tool_result":
// the strict readers (keys in any order, unknown keys ignored, a duplicate key
// refused, arguments nested deeper than a call's 512 levels refused before
// they are built) and the compact writers the runner stores exchanges with.
// Plain values and pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace agent::history {

// {"tool_call_id":..., "tool_name":..., "arguments":...}
struct PersistedToolCall {
  std::string tool_call_id;
  std::string tool_name;
  base::Json arguments;  // null when the row has none

  static std::optional<PersistedToolCall> parse(std::string_view text);
  std::string serialize() const;
};

// {"tool_call_id":..., "status":..., "output":...}
struct PersistedToolResult {
  std::string tool_call_id;
  std::string status;  // "completed", or "paused" while a person decides
  std::string output;  // already cut to kToolResultLimit by the writer

  static std::optional<PersistedToolResult> parse(std::string_view text);
  std::string serialize() const;
};

struct ParsedToolResult {
  std::string tool_call_id;
  std::string output;
};

// Reads a result row; the status is dropped.
std::optional<ParsedToolResult> parse_persisted_tool_result(std::string_view text);

}  // namespace agent::history
