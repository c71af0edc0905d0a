// The system prompt of a run: the process-wide template set PROMPTS and
// render_preamble, which renders the root template with the preamble
// context and an optional override of the standard prompt body.
//
// PROMPTS is built once, on first use, from any thread; afterwards it is
// read-only. render_preamble is safe from any thread and allocates per call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/prompt/preamble_context.h"
#include "base/error.h"
#include "template/template.h"

namespace agent::prompt {

// The twelve embedded templates, parsed once; an error ("prompt template
// parses: ...") only when a built-in text is faulty.
const base::Result<tmpl::Environment>& PROMPTS();

// What replaces the standard prompt body. A compiled-in template may read
// the context and include the partials; text from anywhere else (a user, a
// flow, the manager) is taken as it stands and never parsed as a template.
class SystemPromptOverride {
 public:
  // `source` must be compiled into the program.
  static SystemPromptOverride builtin_template(std::string name, std::string_view source);
  static SystemPromptOverride text(std::string text);

  // The project onboarding agent's prompt and the flow execution agent's.
  static const SystemPromptOverride& onboarding();
  static const SystemPromptOverride& flow_execution();

  bool is_template() const { return is_template_; }
  const std::string& name() const { return name_; }
  // The template source, or the literal text.
  const std::string& body() const { return body_; }

 private:
  SystemPromptOverride(bool is_template, std::string name, std::string body)
      : is_template_(is_template), name_(std::move(name)), body_(std::move(body)) {}
  bool is_template_;
  std::string name_;
  std::string body_;
};

// Renders the system prompt. A failure is an error with the engine's
// message under "system prompt override renders" or "preamble template
// renders"; it never ends the process.
base::Result<std::string> render_preamble(const std::optional<SystemPromptOverride>& override_prompt,
                                          const tmpl::Value& context);
base::Result<std::string> render_preamble(const std::optional<SystemPromptOverride>& override_prompt,
                                          const PreambleContext& context);

}  // namespace agent::prompt
