// Notes the computer stages add to a tool result text for the model, by the
// same rule the tool-media layer follows (see base/tool_output.h).
#pragma once

#include "base/tool_output.h"

namespace computer_use {

using base::append_tool_notes;

}  // namespace computer_use
