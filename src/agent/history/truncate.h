// The one cut-and-mark rule for over-long tool output that reaches the
// model. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::history {

// The limit of a tool result in the model's history and in transcripts.
inline constexpr size_t kToolResultLimit = 65536;

// The text unchanged when it fits; otherwise its longest prefix of at most
// `max_bytes` that ends on a character boundary, then a line feed and
// "…[tool result truncated {len} → {max_bytes} chars; re-run the tool for the rest]".
std::string truncate_tool_result(std::string_view text, size_t max_bytes);

}  // namespace agent::history
