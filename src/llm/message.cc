#include "llm/message.h"

#include "base/error.h"
#include "base/utf8.h"

namespace llm {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

base::Json text_json(const TextPart& p) { return base::Json{{"type", "text"}, {"text", p.text}}; }

base::Json image_json(const ImagePart& p) {
  base::Json j{{"type", "image"}};
  if (!p.data.empty()) {
    j["mime_type"] = p.mime_type;
    j["data"] = p.data;
  } else {
    j["url"] = p.url;
    if (!p.mime_type.empty()) j["mime_type"] = p.mime_type;
  }
  return j;
}

base::Json result_content_json(const ToolResultContent& c) {
  return std::visit(Overloaded{
                        [](const TextPart& p) { return text_json(p); },
                        [](const ImagePart& p) { return image_json(p); },
                        [](const JsonPart& p) {
                          return base::Json{{"type", "json"}, {"value", p.value}};
                        },
                    },
                    c);
}

base::Json user_part_json(const UserPart& part) {
  return std::visit(Overloaded{
                        [](const TextPart& p) { return text_json(p); },
                        [](const ImagePart& p) { return image_json(p); },
                        [](const ToolResultPart& p) {
                          base::Json content = base::Json::array();
                          for (const auto& c : p.content) content.push_back(result_content_json(c));
                          return base::Json{{"type", "tool_result"}, {"call_id", p.call_id}, {"content", content}};
                        },
                    },
                    part);
}

base::Json assistant_part_json(const AssistantPart& part) {
  return std::visit(Overloaded{
                        [](const TextPart& p) { return text_json(p); },
                        [](const ToolCallPart& p) {
                          base::Json j{{"type", "tool_call"}, {"id", p.id}, {"name", p.name}};
                          j["arguments"] = p.arguments.value();
                          if (!p.arguments.parsed()) j["raw_arguments"] = p.arguments.text().str();
                          return j;
                        },
                        [](const ReasoningPart& p) {
                          base::Json j{{"type", "reasoning"}, {"text", p.text}, {"index", p.index}};
                          if (!p.provider_data.is_null()) j["provider_data"] = p.provider_data;
                          return j;
                        },
                    },
                    part);
}

// Readers of the compact form. Every field is checked for its kind; a fault
// names the field, never its content (which may be user text).
base::Result<std::string> need_string(const base::Json& j, std::string_view key) {
  auto v = base::get_string(j, key);
  if (!v) return base::fail("message JSON: \"" + std::string(key) + "\" is missing or not a string");
  return std::move(*v);
}

base::Result<std::string> part_type(const base::Json& j) {
  if (!j.is_object()) return base::fail("message JSON: a content part is not an object");
  return need_string(j, "type");
}

base::Result<ImagePart> image_from_json(const base::Json& j) {
  ImagePart p;
  if (j.contains("data")) {
    TRY_ASSIGN(auto data, need_string(j, "data"));
    TRY_ASSIGN(auto mime, need_string(j, "mime_type"));
    p.data = std::move(data);
    p.mime_type = std::move(mime);
    return p;
  }
  TRY_ASSIGN(auto url, need_string(j, "url"));
  p.url = std::move(url);
  if (auto mime = base::get_string(j, "mime_type")) p.mime_type = std::move(*mime);
  return p;
}

base::Result<ToolResultContent> result_content_from_json(const base::Json& j) {
  TRY_ASSIGN(auto type, part_type(j));
  if (type == "text") {
    TRY_ASSIGN(auto text, need_string(j, "text"));
    return TextPart{std::move(text)};
  }
  if (type == "image") {
    TRY_ASSIGN(auto image, image_from_json(j));
    return image;
  }
  if (type == "json") {
    if (!j.contains("value")) return base::fail("message JSON: a json part has no \"value\"");
    return JsonPart{j.at("value")};
  }
  return base::fail("message JSON: unknown tool result part type");
}

base::Result<UserPart> user_part_from_json(const base::Json& j) {
  TRY_ASSIGN(auto type, part_type(j));
  if (type == "text") {
    TRY_ASSIGN(auto text, need_string(j, "text"));
    return TextPart{std::move(text)};
  }
  if (type == "image") {
    TRY_ASSIGN(auto image, image_from_json(j));
    return image;
  }
  if (type == "tool_result") {
    ToolResultPart p;
    TRY_ASSIGN(auto id, need_string(j, "call_id"));
    p.call_id = std::move(id);
    const base::Json* content = base::get_array(j, "content");
    if (content == nullptr) return base::fail("message JSON: a tool result has no \"content\" array");
    for (const auto& c : *content) {
      TRY_ASSIGN(auto part, result_content_from_json(c));
      p.content.push_back(std::move(part));
    }
    return p;
  }
  return base::fail("message JSON: unknown user part type");
}

base::Result<AssistantPart> assistant_part_from_json(const base::Json& j) {
  TRY_ASSIGN(auto type, part_type(j));
  if (type == "text") {
    TRY_ASSIGN(auto text, need_string(j, "text"));
    return TextPart{std::move(text)};
  }
  if (type == "tool_call") {
    ToolCallPart p;
    TRY_ASSIGN(auto id, need_string(j, "id"));
    TRY_ASSIGN(auto name, need_string(j, "name"));
    p.id = std::move(id);
    p.name = std::move(name);
    if (!j.contains("arguments")) return base::fail("message JSON: a tool call has no \"arguments\"");
    if (j.contains("raw_arguments")) {
      // Kept as text: a raw text is never parsed again.
      TRY_ASSIGN(auto raw, need_string(j, "raw_arguments"));
      p.arguments = ToolArguments::unparsed(std::move(raw));
      return p;
    }
    auto arguments = ToolArguments::of_value(j.at("arguments"));
    if (!arguments) return base::fail("message JSON: tool call arguments nested deeper than 512 levels");
    p.arguments = std::move(*arguments);
    return p;
  }
  if (type == "reasoning") {
    ReasoningPart p;
    TRY_ASSIGN(auto text, need_string(j, "text"));
    p.text = std::move(text);
    auto index = base::get_uint(j, "index");
    if (!index || *index > UINT32_MAX) return base::fail("message JSON: a reasoning part has no valid \"index\"");
    p.index = static_cast<uint32_t>(*index);
    if (j.contains("provider_data")) p.provider_data = j.at("provider_data");
    return p;
  }
  return base::fail("message JSON: unknown assistant part type");
}

}  // namespace

std::string AssistantMessage::text() const {
  std::string out;
  for (const auto& part : content) {
    if (const auto* t = std::get_if<TextPart>(&part)) out += t->text;
  }
  return out;
}

std::vector<ToolCallPart> AssistantMessage::tool_calls() const {
  std::vector<ToolCallPart> out;
  for (const auto& part : content) {
    if (const auto* c = std::get_if<ToolCallPart>(&part)) out.push_back(*c);
  }
  return out;
}

Message user_text(std::string text) { return UserMessage{{TextPart{std::move(text)}}}; }
Message assistant_text(std::string text) { return AssistantMessage{{TextPart{std::move(text)}}}; }

ToolCallPart make_tool_call(std::string id, std::string name, SharedText argument_text) {
  return ToolCallPart{std::move(id), std::move(name), ToolArguments::read(std::move(argument_text))};
}

base::Json to_json(const Message& message) {
  return std::visit(Overloaded{
                        [](const SystemMessage& m) {
                          return base::Json{{"role", "system"}, {"content", m.text}};
                        },
                        [](const UserMessage& m) {
                          base::Json content = base::Json::array();
                          for (const auto& p : m.content) content.push_back(user_part_json(p));
                          return base::Json{{"role", "user"}, {"content", content}};
                        },
                        [](const AssistantMessage& m) {
                          base::Json content = base::Json::array();
                          for (const auto& p : m.content) content.push_back(assistant_part_json(p));
                          return base::Json{{"role", "assistant"}, {"content", content}};
                        },
                    },
                    message);
}

base::Json to_json(const std::vector<Message>& messages) {
  base::Json out = base::Json::array();
  for (const auto& m : messages) out.push_back(to_json(m));
  return out;
}

base::Result<Message> message_from_json(const base::Json& json) {
  if (!json.is_object()) return base::fail("message JSON: a message is not an object");
  TRY_ASSIGN(auto role, need_string(json, "role"));
  if (role == "system") {
    TRY_ASSIGN(auto text, need_string(json, "content"));
    return SystemMessage{std::move(text)};
  }
  const base::Json* content = base::get_array(json, "content");
  if (content == nullptr) return base::fail("message JSON: \"content\" is missing or not an array");
  if (role == "user") {
    UserMessage m;
    for (const auto& p : *content) {
      TRY_ASSIGN(auto part, user_part_from_json(p));
      m.content.push_back(std::move(part));
    }
    return m;
  }
  if (role == "assistant") {
    AssistantMessage m;
    for (const auto& p : *content) {
      TRY_ASSIGN(auto part, assistant_part_from_json(p));
      m.content.push_back(std::move(part));
    }
    return m;
  }
  return base::fail("message JSON: unknown role");
}

base::Result<std::vector<Message>> messages_from_json(const base::Json& json) {
  if (!json.is_array()) return base::fail("message JSON: the message list is not an array");
  std::vector<Message> out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    TRY_ASSIGN(auto m, message_from_json(json[i]), "message " + std::to_string(i));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace llm
