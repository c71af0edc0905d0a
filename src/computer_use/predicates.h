// Two fixed name sets that decide how the computer surface treats a host
// action: whether it changes the screen (effect check, settle wait) and
// whether it needs a driver session. (Which actions need image input is the
// traits table's.) Names are trimmed and compared case-sensitively.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace computer_use {

bool is_mutating_action(std::string_view name);
bool needs_auto_session(std::string_view name);

}  // namespace computer_use
