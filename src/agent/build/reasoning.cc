/*
 * Turns four loosely written settings into one JSON object, or into nothing when reasoning is off.
 * Blank text is first reduced to "not given", so the fallbacks and the "none" checks see only
 * trimmed, non-empty values.
 */
#include "agent/build/reasoning.h"

#include <string_view>

#include "base/utf8.h"

namespace agent::reasoning {
namespace {

// Only `text` is lowered, so `word` must be given in lower case already.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view word) {
  return base::to_lower_ascii(text) == word;
}

// The trimmed text when it is not blank.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<base::Json> reasoning_params(bool thinking, const std::optional<std::string>& effort,
                                           const std::optional<std::string>& style,
                                           const std::optional<std::string>& default_effort) {
  if (!thinking) return std::nullopt;
  const std::string chosen_style = non_blank(style).value_or("reasoning");
  if (equals_ignoring_ascii_case(chosen_style, "none")) return std::nullopt;
  std::optional<std::string> chosen_effort = non_blank(effort);
  if (!chosen_effort) chosen_effort = non_blank(default_effort);
  // Checked after the fallback, so a default of "none" counts when no effort is given, while an
  // effort of "high" wins over that same default.
  if (chosen_effort && equals_ignoring_ascii_case(*chosen_effort, "none")) return std::nullopt;
  const std::string value = chosen_effort.value_or("medium");
  base::Json params = base::Json::object();
  if (equals_ignoring_ascii_case(chosen_style, "reasoning_effort")) {
    params["reasoning_effort"] = value;
  } else {
    // A style that is not recognised also lands here: "thinking" gives the nested form.
    base::Json inner = base::Json::object();
    inner["enabled"] = true;
    inner["effort"] = value;
    params["reasoning"] = std::move(inner);
  }
  return params;
}

}  // namespace agent::reasoning
