// Which model a run talks to and with which settings: the stored model text
// of the turn's message ("[type:]name"), merged with the manager's model
// details, the compaction settings of that model, and the chat-completions
// model on the process-wide LiteLLM client.
//
// Pure rules here; AgentRunner::resolve_run_model applies them to a turn.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/vision/vision_model.h"
#include "config/config.h"
#include "llm/completion_model.h"

namespace runner {

inline constexpr std::string_view kDefaultModelName = "gpt-5-mini";

enum class ModelType : uint8_t { Instant = 0, Thinking = 1 };

// "Instant" or "Thinking".
std::string_view model_type_name(ModelType type);

namespace model_type {
// The routing type before the first colon, trimmed: "thinking" in any ASCII
// case selects Thinking; anything else (or no colon) Instant.
ModelType from_stored(std::string_view stored);
}  // namespace model_type

namespace agent_runner {
// (type, name): the name after the first colon trimmed (the default when
// that is empty), or the whole text trimmed without a colon; an empty text
// gives the default name.
std::pair<ModelType, std::string> parse_stored_model(std::string_view stored);
}  // namespace agent_runner

struct ResolvedModel {
  agent::vision::VisionExpandingModel model;
  config::ModelCompaction compaction;
  ModelType model_type = ModelType::Instant;
  bool supports_vision = true;
};

}  // namespace runner
