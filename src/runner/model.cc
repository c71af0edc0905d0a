/*
 * Turns a turn's stored model text into a chat model ready to run, with its compaction settings.
 * The text is split into routing type and name, then the manager's answer, when there is one,
 * updates the turn in place. The name selects the compaction settings, and the turn's context
 * window replaces theirs when it is known. Last, the LiteLLM client is built and wrapped with
 * vision, session state and limits. The order matters: compaction and vision read the turn only
 * after the manager's details are merged into it.
 */
#include "runner/model.h"

#include "base/error.h"
#include "base/utf8.h"
#include "config/llm_key.h"
#include "llm/chat_model.h"
#include "llm/litellm.h"
#include "runner/agent_runner.h"
#include "telemetry/log.h"

namespace runner {
namespace {

const telemetry::Logger log{"agent::runner::agent_runner"};

telemetry::FieldValue optional_bool(const std::optional<bool>& value) {
  if (!value) return telemetry::Bare{"None"};
  return telemetry::Bare{*value ? "Some(true)" : "Some(false)"};
}

}  // namespace

std::string_view model_type_name(ModelType type) { return type == ModelType::Thinking ? "Thinking" : "Instant"; }

namespace model_type {
// A type needs a colon to count: " THINKING : m" gives Thinking, while "thinking" alone gives
// Instant and parse_stored_model then takes that word as the model name.
ModelType from_stored(std::string_view stored) {
  const std::string_view text = base::trim(stored);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return ModelType::Instant;
  const std::string_view type = base::trim(text.substr(0, colon));
  return base::to_lower_ascii(type) == "thinking" ? ModelType::Thinking : ModelType::Instant;
}
}  // namespace model_type

namespace agent_runner {
std::pair<ModelType, std::string> parse_stored_model(std::string_view stored) {
  const ModelType type = model_type::from_stored(stored);
  if (stored.empty()) return {type, std::string(kDefaultModelName)};
  const size_t colon = stored.find(':');
  if (colon == std::string_view::npos) return {type, std::string(base::trim(stored))};
  // Splits at the first colon only, so "thinking:a:b" keeps "a:b" as the name, and "instant:"
  // falls back to the default name.
  const std::string_view name = base::trim(stored.substr(colon + 1));
  return {type, name.empty() ? std::string(kDefaultModelName) : std::string(name)};
}
}  // namespace agent_runner

// Changes the turn as well as returning a result: later readers of the turn see the merged window,
// reasoning fields, vision flag and clear budget. A failed or empty lookup is no error here; the
// values already on the turn are used instead.
base::Result<ResolvedModel> AgentRunner::resolve_run_model(SessionTurn& turn,
                                                           const base::Result<proto::GetModelInfoResponse>& info) {
  auto [type, name] = agent_runner::parse_stored_model(turn.model);
  log.info("resolved model routing type", {{"model_name", name},
                                           {"model_type", telemetry::Bare{std::string(model_type_name(type))}},
                                           {"thinking_enabled", type == ModelType::Thinking}});
  if (!info) {
    log.warn("GetModelInfo failed; using message-stamped model fields",
             {{"model_name", name},
              {"error", info.error().display()},
              {"supports_vision_from_message", optional_bool(turn.supports_vision)}});
  } else if (!info->found()) {
    log.debug("GetModelInfo: model not found in LiteLLM; using message-stamped fields",
              {{"model_name", name}, {"supports_vision_from_message", optional_bool(turn.supports_vision)}});
  } else {
    // Zero means unknown and keeps the turn's own window. The test comes before the cast, so a
    // negative number cannot become a huge unsigned one.
    if (info->context_window() > 0) turn.context_window = static_cast<uint64_t>(info->context_window());
    // For the reasoning fields the turn wins and the manager only fills a blank, the reverse of
    // the window and vision, where the manager's value replaces the turn's. Effort and parameter
    // are decided separately, so they can come from different sources.
    if (turn.reasoning_effort.empty() && !info->reasoning_effort().empty()) {
      turn.reasoning_effort = info->reasoning_effort();
    }
    if (turn.reasoning_param.empty() && !info->reasoning_param().empty())
      turn.reasoning_param = info->reasoning_param();
    // Tests presence, not truth: an explicit false from the manager must override the turn, while
    // an unset field leaves the turn's value alone.
    if (info->has_supports_vision()) turn.supports_vision = info->supports_vision();
    log.info("resolved model info from workspace manager", {{"model_name", name},
                                                            {"context_window", turn.context_window},
                                                            {"supports_vision", optional_bool(turn.supports_vision)}});
  }

  config::ModelCompaction compaction = config_.resolve_model_compaction(name);
  if (turn.context_window != 0) {
    log.debug("overriding compaction context window from workspace manager (LiteLLM)",
              {{"model_name", name},
               {"builtin_context_window", compaction.context_window},
               {"litellm_context_window", turn.context_window}});
    // From here on the window is read from compaction, not from the turn. With 128000 configured
    // and 200000 on the turn, 200000 reaches the clear budget, the model and the result; with 0 on
    // the turn, 128000 does.
    compaction.context_window = turn.context_window;
  } else {
    log.warn(
        "no context window from LiteLLM; falling back to the configured default (check workspace-manager "
        "GetModelInfo and config/model-manifest.json)",
        {{"model_name", name}, {"fallback_context_window", compaction.context_window}});
  }
  turn.session.clear_budget = compaction.context_window;
  log.info("resolved model compaction config", {{"model_name", name},
                                                {"context_window", compaction.context_window},
                                                {"threshold_pct", static_cast<uint64_t>(compaction.threshold_pct)},
                                                {"compaction_enabled", compaction.compaction_enabled}});
  log.debug("resolved API key and model", {{"model_name", name}, {"has_api_key", !config::llm_key::current().empty()}});

  TRY_ASSIGN(auto client, llm::build_litellm_completions_client("agent"), "failed to build litellm client");
  // Unknown support counts as supported; only an explicit false turns vision off.
  const bool vision = turn.supports_vision.value_or(true);
  ResolvedModel resolved;
  std::shared_ptr<llm::CompletionModel> inner = llm::chat_model(client, name);
  agent::vision::VisionExpandingModel model = agent::vision::VisionExpandingModel::with_vision_support(inner, vision);
  // The session owns the request state: its runs compare each request with
  // the last of the run before, and a result cleared once stays cleared.
  model.probe = turn.session.prefix_probe;
  model.cleared_tool_calls = turn.session.cleared_tool_calls;
  model.context_window = compaction.context_window;
  model = model.with_cache_key(turn.session_id);
  // The inner model also writes the summaries, without the vision wrapper around it. The context
  // window above is set even when compaction is off.
  if (compaction.compaction_enabled) {
    model.summary_model = inner;
    model.threshold_pct = compaction.threshold_pct;
  }
  resolved.model = std::move(model);
  resolved.compaction = compaction;
  resolved.model_type = type;
  resolved.supports_vision = vision;
  log.info("litellm client built successfully", {{"model_name", name},
                                                 {"supports_vision", vision},
                                                 {"supports_vision_raw", optional_bool(turn.supports_vision)}});
  return resolved;
}

}  // namespace runner
