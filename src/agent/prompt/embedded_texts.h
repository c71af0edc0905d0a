// The prompt texts compiled into the program: the twelve templates of the
// system prompt and the built-in overrides, each under its file name.
//
// Immutable; safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace agent::prompt {

struct EmbeddedText {
  std::string_view name;  // e.g. "tools/integrations.j2"
  std::string_view text;
};

// In the order the template set registers them, root template first.
std::span<const EmbeddedText> template_texts();
// "onboarding.j2" and "flow_execution.j2".
std::span<const EmbeddedText> override_texts();

}  // namespace agent::prompt
