// Shrinking one tool-result text to a byte budget before it goes to a vision
// model, JSON-aware for objects: a long "text" tree is cut, the structured
// appendix of "nivra_notes" is dropped, the largest array keeps as many
// leading elements as fit, and window-state objects become a short summary.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace agent::history {

inline constexpr size_t kTreeTextLimit = 1500;
inline constexpr size_t kMarkerReserve = 80;
inline constexpr size_t kSummaryTextLimit = 400;

// A text no longer than `limit` (for a limit of 80 bytes or less the marker
// alone may be longer).
std::string compact_tool_text(std::string_view text, size_t limit);

// The text, or its cut at limit − 80 bytes followed by
// "\n…[tool output truncated {total} → {limit} chars]".
std::string truncate_json_with_marker(std::string_view text, size_t total, size_t limit);

// Sets `key` to the first `keep` elements and "truncated", "returned", "total".
void apply_truncated_array(base::Json& object, std::string_view key, const base::Json& elements, size_t keep,
                           size_t total);

// "nivra_notes" without its structured-elements appendix (the header line
// replaced, a JSON line after it dropped), lines joined with "\n", cut at
// half the limit.
std::string compact_notes(std::string_view notes, size_t limit);

// The text cut at `limit` bytes on a character boundary.
std::string truncate_chars(std::string_view text, size_t limit);

// The object's compact JSON text.
std::string map_to_string(const base::Json& object);

}  // namespace agent::history
