// The process environment as text: a variable's value when it is set and
// valid UTF-8; a value that is not UTF-8 counts as unset. Reads getenv, so
// call it only once threads no longer change the environment (after start-up).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::optional<std::string> utf8_env(std::string_view name);

}  // namespace base
