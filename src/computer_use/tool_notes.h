// Notes the computer stages add to a tool result text for the model: merged
// into the result object's "nivra_notes" (inside "response" of a hybrid
// text-and-image output), or appended after a blank line to a text that is
// not a JSON object. The same rule as the tool-media layer's notes, here
// below it where the host stages need it.
//
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace computer_use {

std::string append_tool_notes(std::string_view text, std::string_view note);

}  // namespace computer_use
