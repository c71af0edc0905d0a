// What one agent is made of: its model, request settings, tools in
// registration order and hook stack. Assembly fills it; the agent loop runs
// it. Plain value; the tools, hooks and model are shared handles.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "llm/completion_model.h"
#include "llm/hook.h"
#include "llm/request.h"
#include "llm/tool.h"

namespace llm {

struct AgentSettings {
  std::optional<std::string> preamble;  // the system prompt
  uint64_t max_tokens = 32768;
  // Model turns the loop may take; saturates, so max means no limit.
  uint64_t turn_limit = std::numeric_limits<uint64_t>::max();
  std::optional<double> temperature;
  std::optional<ToolChoice> tool_choice;
  // Replaces the request's additional parameters when set.
  std::optional<base::Json> additional_params;
};

struct AgentSpec {
  std::shared_ptr<CompletionModel> model;
  AgentSettings settings;
  std::vector<ToolPtr> tools;     // registration order = the order offered to the model
  std::vector<RunHookPtr> hooks;  // stack order, bottom first
};

}  // namespace llm
