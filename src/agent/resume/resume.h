// Resume of a paused tool call: before a later run shows the model the
// session's history, the runner finds the call the last run paused on, the
// tool that paused it, and puts the real result in place of the stored
// "paused" placeholder row.
//
// Plain synchronous functions over a session the caller owns; only
// paused_tool_name touches the disk (it reads the pause checkpoint), so call
// it on the blocking pool from async code.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "session/session.h"

namespace agent::resume {

// How far back from the newest row the paused call is looked for.
inline constexpr size_t kResumeWindow = 8;

// The call id of the newest stored tool result among the last eight rows when
// its status is exactly "paused". A user row newer than any tool result, or a
// newer result with another status, means nothing is paused.
std::optional<std::string> paused_tool_call_id(const session::Session& session);

// The name of the tool whose call has this id: the pause checkpoint's kind
// when the session's checkpoint (under `workspace_root`) is for this call,
// else the tool name of the matching call row among the last eight rows.
std::optional<std::string> paused_tool_name_at(const std::filesystem::path& workspace_root,
                                               const session::Session& session, std::string_view tool_call_id);
// The same under the default workspace root.
std::optional<std::string> paused_tool_name(const session::Session& session, std::string_view tool_call_id);

// Rewrites the first tool-result row for this call (whatever its status) as
// completed with `output`, recounts the row's tokens and moves the session's
// running token total by the difference, so later compaction checks see the
// history as it now stands. Without such a row: a warning, no change.
void complete_paused_tool_result(session::Session& session, std::string_view tool_call_id, std::string output);

}  // namespace agent::resume
