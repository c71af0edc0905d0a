// One completion request as the agent loop and its hooks build and rewrite
// it, and its rendering as an OpenAI-compatible chat-completions body, whole
// or streamed.
//
// Plain values; safe to copy and hand across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "http/request.h"
#include "llm/message.h"

namespace llm {

// A JSON schema with its compact text, written once. Shared and never
// changed, so every definition made from it reuses the text.
struct Schema {
  base::Json value;
  std::string text;
  bool valid_utf8 = true;  // false: the strict writer refuses it; text is repaired
};
using SharedSchema = std::shared_ptr<const Schema>;
SharedSchema make_schema(base::Json value);

// What a tool offers the model: its name, description and JSON-schema
// parameters, and their wire form ({"type":"function","function":{...}})
// written once as compact text. Immutable; copies share one record, so a
// request's tools cost a reference count each on every turn, and no turn
// writes them again.
class ToolDefinition {
 public:
  ToolDefinition();
  ToolDefinition(std::string name, std::string description, base::Json parameters);
  ToolDefinition(std::string name, std::string description, SharedSchema parameters);

  const std::string& name() const { return data_->name; }
  const std::string& description() const { return data_->description; }
  const base::Json& parameters() const { return data_->parameters->value; }
  const std::string& wire_text() const { return data_->wire_text; }
  // False when a text is not valid UTF-8: the strict writer refuses the
  // definition, and wire_text holds the repaired form the body carries.
  bool valid_utf8() const { return data_->valid_utf8; }

  bool operator==(const ToolDefinition& other) const;

 private:
  struct Data {
    std::string name;
    std::string description;
    SharedSchema parameters;
    std::string wire_text;
    bool valid_utf8 = true;
  };
  std::shared_ptr<const Data> data_;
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
// The same list as compact text, joined from the definitions' own texts:
// byte for byte base::to_compact(tools_json(tools)).
std::string tools_text(const std::vector<ToolDefinition>& tools);
// The same text as the strict writer gives it: empty when a definition is
// not valid UTF-8.
std::string strict_tools_text(const std::vector<ToolDefinition>& tools);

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

// The same bytes as pieces: written JSON text and, between the pieces, the
// tool calls' argument texts, shared with the request (never copied) and
// escaped only as a reader takes them, so a body sent this way does not hold
// the history's arguments a second time. The size is counted ahead without
// writing anything. Immutable; readers are independent of each other.
class ChatBody final : public http::BodySource {
 public:
  uint64_t size() const override { return size_; }
  std::unique_ptr<http::BodyReader> open() const override;
  // The whole text, allocated once at its final size.
  std::string text() const;

  struct Piece {
    std::string written;                 // as it goes out, unless `argument` is set
    std::optional<SharedText> argument;  // valid UTF-8, escaped as it is read
    std::string_view source() const { return argument ? argument->view() : std::string_view(written); }
  };

 private:
  friend ChatBody chat_body(const CompletionRequest& request, const std::string& model);

  std::vector<Piece> pieces_;
  uint64_t size_ = 0;
};

ChatBody chat_body(const CompletionRequest& request, const std::string& model);

}  // namespace llm
