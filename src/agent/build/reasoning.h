// The reasoning parameters a run sends with every model request when it asks
// the model to think: {"reasoning": {"enabled": true, "effort": ...}} or, for
// providers that want the flat form, {"reasoning_effort": ...}. Pure; safe
// from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace agent::reasoning {

// Nothing when `thinking` is off, or the style or an effort given says
// "none" (any case). The style is trimmed ("reasoning" when blank); the
// effort is `effort`, else `default_effort` (both trimmed, blanks skipped),
// else "medium".
std::optional<base::Json> reasoning_params(bool thinking, const std::optional<std::string>& effort,
                                           const std::optional<std::string>& style,
                                           const std::optional<std::string>& default_effort);

}  // namespace agent::reasoning
