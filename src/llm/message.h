// The conversation as the model sees it: system, user and assistant messages
// with their parts. Shared by the completion client, the history and the agent
// loop; token estimates and prompt fingerprints are taken over its JSON form.
//
// Plain values: copy them, move them, hand them across threads.
//
// The compact JSON form (to_json / message_from_json), keys in this order:
//   system     {"role":"system","content":"<text>"}
//   user       {"role":"user","content":[<user part>...]}
//   assistant  {"role":"assistant","content":[<assistant part>...]}
// user parts:
//   {"type":"text","text":"..."}
//   {"type":"image","mime_type":"image/png","data":"<base64>"}   or
//   {"type":"image","url":"https://..."}   ("mime_type" after "url" when known)
//   {"type":"tool_result","call_id":"...","content":[<result part>...]}
// tool result parts:
//   {"type":"text","text":"..."}  {"type":"image",...as above}
//   {"type":"json","value":<any JSON>}
// assistant parts:
//   {"type":"text","text":"..."}
//   {"type":"tool_call","id":"...","name":"...","arguments":<JSON>}
//       plus "raw_arguments":"..." (and "arguments":null) when the model's
//       argument text did not parse as JSON or nested too deep
//   {"type":"reasoning","text":"...","index":0}
//       plus "provider_data":<JSON> when the provider sent opaque data
//       (a signature, for example)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "llm/tool_arguments.h"

namespace llm {

struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};

// Either inline base64 data with its MIME type, or a URL (data empty).
struct ImagePart {
  std::string mime_type;
  std::string data;
  std::string url;
  bool operator==(const ImagePart&) const = default;
};

struct JsonPart {
  base::Json value;
  bool operator==(const JsonPart&) const = default;
};

using ToolResultContent = std::variant<TextPart, ImagePart, JsonPart>;

struct ToolResultPart {
  std::string call_id;
  std::vector<ToolResultContent> content;
  bool operator==(const ToolResultPart&) const = default;
};

using UserPart = std::variant<TextPart, ImagePart, ToolResultPart>;

struct ToolCallPart {
  std::string id;
  std::string name;
  // Shared by every copy of the call. An empty argument text counts as the
  // empty object.
  ToolArguments arguments;

  // The argument text to send back to the model.
  const SharedText& arguments_text() const { return arguments.text(); }
  bool operator==(const ToolCallPart&) const = default;
};

struct ReasoningPart {
  std::string text;
  uint32_t index = 0;        // which reasoning block of the reply
  base::Json provider_data;  // null when the provider sent nothing opaque
  bool operator==(const ReasoningPart&) const = default;
};

using AssistantPart = std::variant<TextPart, ToolCallPart, ReasoningPart>;

struct SystemMessage {
  std::string text;
  bool operator==(const SystemMessage&) const = default;
};

struct UserMessage {
  std::vector<UserPart> content;
  bool operator==(const UserMessage&) const = default;
};

struct AssistantMessage {
  std::vector<AssistantPart> content;

  // The text parts concatenated.
  std::string text() const;
  std::vector<ToolCallPart> tool_calls() const;
  bool operator==(const AssistantMessage&) const = default;
};

using Message = std::variant<SystemMessage, UserMessage, AssistantMessage>;

// A user message of one text part.
Message user_text(std::string text);
Message assistant_text(std::string text);

// Reads a tool call's argument text the way the model's replies are read
// (ToolArguments::read): empty (or blank) text is {}, text that is not JSON
// or nests too deep is kept raw.
ToolCallPart make_tool_call(std::string id, std::string name, SharedText argument_text);

base::Json to_json(const Message& message);
base::Json to_json(const std::vector<Message>& messages);
base::Result<Message> message_from_json(const base::Json& json);
base::Result<std::vector<Message>> messages_from_json(const base::Json& json);

}  // namespace llm
