// Reading the paused call's id out of a paused tool's result text, after
// the pause marker (or, for older texts, after "paused:"). Pure; safe from
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent::resume {

// The first non-empty id after an occurrence of `marker`: the characters up
// to the first white space, '"' or '\'', trimmed.
std::optional<std::string> id_after(std::string_view text, std::string_view marker);

// The id after the pause marker, else after "paused:", else empty.
std::string extract_paused_tool_call_id(std::string_view text);

}  // namespace agent::resume
