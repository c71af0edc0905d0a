// Tool results as the run task sees them: the class of a result (paused,
// denied or normal), taken from the tool's typed output and never from its
// text, so a file, page or command output that quotes a marker or says
// "paused" is just text; the text a result is recorded and published as;
// and the text recorded for a denied call. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "llm/tool.h"

namespace agent::stream {

using llm::ToolResultClass;

inline constexpr std::string_view kDefaultDenialText = "Tool call denied by policy or user.";

// Set only by the tools that pause or deny (llm::ToolOutput::paused/denied).
ToolResultClass classify_tool_result(const llm::ToolOutput& output);

// The parts joined: a text part gives its text, a JSON part its compact
// text, an image nothing; a line feed goes before each text or JSON part
// once the joined text is not empty. The joined text then takes its storage
// form: inline image payloads become stored references (the current
// tool-media tracker owns the files).
std::string collect_tool_result_text(const llm::ToolOutput& output);
// The same, taking the text of a result of one text part rather than
// copying it: a tool's answer may be tens of megabytes.
std::string collect_tool_result_text(llm::ToolOutput&& output);

// The reason of a denial: what follows the denial marker (without leading
// colons and blanks, up to the next marker), the words after
// "ToolCallError: " when they start with "denied", the default sentence for
// a bare denial, else the trimmed text.
std::string normalize_denied_tool_output(std::string_view text);

}  // namespace agent::stream
