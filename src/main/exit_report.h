// The one line a failed start-up leaves on standard error: "Error: " and the
// error's debug rendering, the chain of messages as one quoted, escaped
// string (so a plain message shows in double quotes). Pure; safe from any
// thread.
#pragma once

#include <string>

#include "base/error.h"

namespace stdin_agent {

// Without the trailing newline.
std::string exit_error_line(const base::Error& error);

}  // namespace stdin_agent
