// One completion request as the agent loop and its hooks build and rewrite
// it, and its rendering as an OpenAI-compatible chat-completions body.
//
// Plain values; safe to copy and hand across threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "llm/message.h"

namespace llm {

struct ToolDefinition {
  std::string name;
  std::string description;
  base::Json parameters;  // a JSON schema
  bool operator==(const ToolDefinition&) const = default;
};

struct ToolChoice {
  enum class Kind { Auto, None, Required, Function };
  Kind kind = Kind::Auto;
  std::string function;  // the tool name, for Kind::Function
  bool operator==(const ToolChoice&) const = default;
};

struct CompletionRequest {
  // The model to ask; empty means the model object's own name.
  std::string model;
  // The system text, sent as the first message.
  std::optional<std::string> preamble;
  std::vector<Message> messages;
  std::vector<ToolDefinition> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<double> temperature;
  std::optional<uint64_t> max_tokens;
  // Merged into the body key by key when it is a JSON object; any other kind
  // of value is ignored.
  std::optional<base::Json> additional_params;
};

// The tool definitions in the wire form ({"type":"function","function":{...}}),
// in order. Also what the request's size estimates count.
base::Json tools_json(const std::vector<ToolDefinition>& tools);

// The wire messages: the preamble as a system message, then each message.
// A user message's tool results become "tool" messages (in order, before the
// message's other parts); images of tool results follow them in one user
// message, since "tool" messages carry text only. Reasoning is not sent.
base::Json chat_messages_json(const CompletionRequest& request);

// The whole streamed request body for `model` (the request's own model name
// wins when set): model, messages, tools, tool_choice, temperature,
// max_tokens, the additional parameters, then "stream": true and
// "stream_options": {"include_usage": true}.
base::Json chat_body_json(const CompletionRequest& request, const std::string& model);

// The same body as compact JSON text, byte for byte, written with each tool
// call's argument text escaped straight into it: no tree holds a second copy
// of the arguments, and the text is allocated once at its final size.
std::string chat_body_text(const CompletionRequest& request, const std::string& model);

}  // namespace llm
