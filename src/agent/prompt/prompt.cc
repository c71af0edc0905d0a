/*
 * Renders the system prompt in two stages over one shared template set. An override template is
 * rendered first, against the caller's context; its output, or a literal override text, then goes
 * to the root template as the value `override`. The set is built on the first call and only read
 * afterwards. Errors travel back as results from both stages.
 */
#include "agent/prompt/prompt.h"

#include "agent/prompt/embedded_texts.h"
#include "base/error.h"

namespace agent::prompt {
namespace {

constexpr std::string_view kRootTemplate = "preamble.j2";

std::string_view override_source(std::string_view name) {
  for (const EmbeddedText& t : override_texts()) {
    if (t.name == name) return t.text;
  }
  return {};  // both names are fixed in the build; a test holds them there
}

}  // namespace

const base::Result<tmpl::Environment>& PROMPTS() {
  // Initialisation of a local static runs once even when threads race. A failure is stored too, so
  // later calls return the same error without parsing again.
  static const base::Result<tmpl::Environment> prompts = []() -> base::Result<tmpl::Environment> {
    tmpl::Environment env;
    for (const EmbeddedText& t : template_texts()) {
      TRY(env.add(std::string(t.name), std::string(t.text)), "prompt template parses");
    }
    return env;
  }();
  return prompts;
}

SystemPromptOverride SystemPromptOverride::builtin_template(std::string name, std::string_view source) {
  return SystemPromptOverride(true, std::move(name), std::string(source));
}

SystemPromptOverride SystemPromptOverride::text(std::string text) {
  // Literal text carries no name, since render_preamble never passes it to the template engine as
  // a source.
  return SystemPromptOverride(false, "", std::move(text));
}

const SystemPromptOverride& SystemPromptOverride::onboarding() {
  static const SystemPromptOverride prompt = builtin_template("onboarding.j2", override_source("onboarding.j2"));
  return prompt;
}

const SystemPromptOverride& SystemPromptOverride::flow_execution() {
  static const SystemPromptOverride prompt =
      builtin_template("flow_execution.j2", override_source("flow_execution.j2"));
  return prompt;
}

base::Result<std::string> render_preamble(const std::optional<SystemPromptOverride>& override_prompt,
                                          const tmpl::Value& context) {
  const auto& prompts = PROMPTS();
  if (!prompts) return base::fail(prompts.error());
  // `override` is present even without an override, as null, because the templates treat a missing
  // key as an error.
  tmpl::Value front = {{"override", nullptr}};
  if (override_prompt && override_prompt->is_template()) {
    // The override sees the caller's context only, not the front map.
    TRY_ASSIGN(auto rendered, prompts->render_source(override_prompt->name(), override_prompt->body(), context),
               "system prompt override renders");
    front["override"] = std::move(rendered);
  } else if (override_prompt) {
    // The body goes in as data: a text of "{{ today }}" is handed over as those characters, not as
    // the date.
    front["override"] = override_prompt->body();
  }
  return base::context(prompts->render(kRootTemplate, context, &front), "preamble template renders");
}

base::Result<std::string> render_preamble(const std::optional<SystemPromptOverride>& override_prompt,
                                          const PreambleContext& context) {
  // Both overloads share one path; this one only converts the context first.
  return render_preamble(override_prompt, context.to_value());
}

}  // namespace agent::prompt
