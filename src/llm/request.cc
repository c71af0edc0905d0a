#include "llm/request.h"

namespace llm {
namespace {

base::Json image_url_json(const ImagePart& image) {
  std::string url;
  if (!image.data.empty()) {
    url = "data:" + (image.mime_type.empty() ? std::string("image/png") : image.mime_type) + ";base64," + image.data;
  } else {
    url = image.url;
  }
  return base::Json{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}};
}

std::string tool_result_text(const ToolResultPart& result, base::Json& images) {
  std::string text;
  bool first = true;
  for (const auto& c : result.content) {
    if (const auto* image = std::get_if<ImagePart>(&c)) {
      images.push_back(image_url_json(*image));
      continue;
    }
    if (!first) text.push_back('\n');
    first = false;
    if (const auto* t = std::get_if<TextPart>(&c)) {
      text += t->text;
    } else {
      text += base::to_compact(std::get<JsonPart>(c).value);
    }
  }
  return text;
}

// A content list of one text part goes out as a plain string, which every
// OpenAI-compatible backend accepts.
base::Json user_content(base::Json parts) {
  if (parts.size() == 1 && parts[0]["type"] == "text") return parts[0]["text"];
  return parts;
}

void append_user(const UserMessage& m, base::Json& out) {
  base::Json parts = base::Json::array();
  base::Json tool_images = base::Json::array();
  for (const auto& part : m.content) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      parts.push_back(base::Json{{"type", "text"}, {"text", t->text}});
    } else if (const auto* image = std::get_if<ImagePart>(&part)) {
      parts.push_back(image_url_json(*image));
    } else {
      const auto& result = std::get<ToolResultPart>(part);
      out.push_back(base::Json{
          {"role", "tool"}, {"tool_call_id", result.call_id}, {"content", tool_result_text(result, tool_images)}});
    }
  }
  if (!parts.empty()) out.push_back(base::Json{{"role", "user"}, {"content", user_content(std::move(parts))}});
  if (!tool_images.empty()) out.push_back(base::Json{{"role", "user"}, {"content", std::move(tool_images)}});
}

void append_assistant(const AssistantMessage& m, base::Json& out) {
  std::string text;
  base::Json calls = base::Json::array();
  for (const auto& part : m.content) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      text += t->text;
    } else if (const auto* call = std::get_if<ToolCallPart>(&part)) {
      calls.push_back(base::Json{{"id", call->id},
                                 {"type", "function"},
                                 {"function", {{"name", call->name}, {"arguments", call->arguments_text().str()}}}});
    }
    // Reasoning stays with us: the chat-completions wire has no place for it.
  }
  base::Json message{{"role", "assistant"}};
  if (calls.empty()) {
    message["content"] = std::move(text);
  } else {
    message["content"] = text.empty() ? base::Json(nullptr) : base::Json(std::move(text));
    message["tool_calls"] = std::move(calls);
  }
  out.push_back(std::move(message));
}

base::Json tool_choice_json(const ToolChoice& choice) {
  switch (choice.kind) {
    case ToolChoice::Kind::Auto:
      return "auto";
    case ToolChoice::Kind::None:
      return "none";
    case ToolChoice::Kind::Required:
      return "required";
    case ToolChoice::Kind::Function:
      break;
  }
  return base::Json{{"type", "function"}, {"function", {{"name", choice.function}}}};
}

}  // namespace

base::Json tools_json(const std::vector<ToolDefinition>& tools) {
  base::Json out = base::Json::array();
  for (const auto& tool : tools) {
    out.push_back(base::Json{
        {"type", "function"},
        {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}}}});
  }
  return out;
}

base::Json chat_messages_json(const CompletionRequest& request) {
  base::Json out = base::Json::array();
  if (request.preamble) out.push_back(base::Json{{"role", "system"}, {"content", *request.preamble}});
  for (const auto& message : request.messages) {
    if (const auto* s = std::get_if<SystemMessage>(&message)) {
      out.push_back(base::Json{{"role", "system"}, {"content", s->text}});
    } else if (const auto* u = std::get_if<UserMessage>(&message)) {
      append_user(*u, out);
    } else {
      append_assistant(std::get<AssistantMessage>(message), out);
    }
  }
  return out;
}

base::Json chat_body_json(const CompletionRequest& request, const std::string& model) {
  base::Json body{{"model", request.model.empty() ? model : request.model}, {"messages", chat_messages_json(request)}};
  if (!request.tools.empty()) body["tools"] = tools_json(request.tools);
  if (request.tool_choice) body["tool_choice"] = tool_choice_json(*request.tool_choice);
  if (request.temperature) body["temperature"] = *request.temperature;
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  if (request.additional_params && request.additional_params->is_object()) {
    for (const auto& [key, value] : request.additional_params->items()) body[key] = value;
  }
  // Last, so no additional parameter can turn streaming off under the reader.
  body["stream"] = true;
  body["stream_options"] = base::Json{{"include_usage", true}};
  return body;
}

}  // namespace llm
