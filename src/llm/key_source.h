// Where the model key comes from when a completions client is built. The
// process-wide key state, which the host can replace, installs itself here;
// until then the key is read from the environment.
//
// Safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace llm {

// The current key, or nothing when there is none.
using KeySource = std::function<std::optional<std::string>()>;

// Replaces the process-wide source; an empty function restores the default.
void set_key_source(KeySource source);

// The key of the installed source (by default key_from_environment()).
std::optional<std::string> current_key();

// LITELLM_API_KEY when it is set and valid UTF-8, else OPENAI_API_KEY by the
// same rule, else nothing. A set but empty variable counts as set.
std::optional<std::string> key_from_environment();

}  // namespace llm
