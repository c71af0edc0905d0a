#include "llm/request.h"

#include <simdjson.h>

#include <optional>
#include <vector>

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

// `held`: when set, each call's "arguments" is left "" and its text is
// listed there instead, in call order, for the writer to put in place.
void append_assistant(const AssistantMessage& m, base::Json& out, std::vector<const SharedText*>* held = nullptr) {
  std::string text;
  base::Json calls = base::Json::array();
  for (const auto& part : m.content) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      text += t->text;
    } else if (const auto* call = std::get_if<ToolCallPart>(&part)) {
      std::string arguments;
      if (held) {
        held->push_back(&call->arguments_text());
      } else {
        arguments = call->arguments_text().str();
      }
      calls.push_back(base::Json{{"id", call->id},
                                 {"type", "function"},
                                 {"function", {{"name", call->name}, {"arguments", std::move(arguments)}}}});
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

// The body around its messages, which stay null for the text writer.
base::Json body_around(const CompletionRequest& request, const std::string& model, base::Json messages) {
  base::Json body{{"model", request.model.empty() ? model : request.model}, {"messages", std::move(messages)}};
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

// The bytes the compact writer puts between a string's quotes, for valid
// UTF-8: the short escapes, \u00XX for other control characters, the rest
// as it is.
std::size_t escaped_size(std::string_view text) {
  std::size_t n = text.size();
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u == '"' || u == '\\' || u == '\b' || u == '\t' || u == '\n' || u == '\f' || u == '\r') {
      n += 1;
    } else if (u < 0x20) {
      n += 5;
    }
  }
  return n;
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x20 && u != '"' && u != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (u) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[u >> 4];
        out += kHex[u & 0xf];
    }
  }
  out.append(text.substr(plain));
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
  return body_around(request, model, chat_messages_json(request));
}

std::string chat_body_text(const CompletionRequest& request, const std::string& model) {
  const base::Json around = body_around(request, model, base::Json());
  const std::string head = "{\"model\":" + base::to_compact(around.at("model")) + ",\"messages\":";
  std::string rest = base::to_compact(around);
  // An additional parameter named "messages" takes the list's place: rare
  // enough for the whole tree.
  if (!rest.starts_with(head + "null")) return base::to_compact(chat_body_json(request, model));
  rest.erase(0, head.size() + 4);

  // Pieces in order: written text, and between them the argument texts,
  // which are escaped straight into the body.
  std::vector<std::string> written;
  std::vector<const SharedText*> arguments;  // arguments[i] follows written[i]
  std::string pending = "[";
  bool first = true;
  bool lost_slot = false;
  auto put = [&](const base::Json& wire_message, const std::vector<const SharedText*>& held) {
    if (!first) pending += ',';
    first = false;
    std::string text = base::to_compact(wire_message);
    // Each call left "arguments":"" in its function object, in call order;
    // a quote inside a string value is always escaped, so the key's bare
    // quotes mark only these places.
    static constexpr std::string_view kSlot = R"("arguments":"")";
    std::size_t from = 0;
    for (const SharedText* argument : held) {
      const std::size_t at = text.find(kSlot, from);
      if (at == std::string::npos) {
        lost_slot = true;
        return;
      }
      const std::size_t split = at + kSlot.size() - 1;  // before the closing quote
      pending.append(text, from, split - from);
      written.push_back(std::move(pending));
      pending.clear();
      arguments.push_back(argument);
      from = split;
    }
    pending.append(text, from);
  };
  if (request.preamble) put(base::Json{{"role", "system"}, {"content", *request.preamble}}, {});
  for (const auto& message : request.messages) {
    base::Json wire = base::Json::array();
    std::vector<const SharedText*> held;
    if (const auto* sys = std::get_if<SystemMessage>(&message)) {
      wire.push_back(base::Json{{"role", "system"}, {"content", sys->text}});
    } else if (const auto* u = std::get_if<UserMessage>(&message)) {
      append_user(*u, wire);
    } else {
      append_assistant(std::get<AssistantMessage>(message), wire, &held);
    }
    for (std::size_t i = 0; i < wire.size(); ++i) put(wire[i], i + 1 == wire.size() ? held : std::vector<const SharedText*>());
  }
  if (lost_slot) return base::to_compact(chat_body_json(request, model));
  pending += ']';
  written.push_back(std::move(pending));

  // Text that is not valid UTF-8 is repaired the way the writer repairs it.
  std::vector<std::optional<std::string>> repaired(arguments.size());
  std::size_t size = head.size() + rest.size();
  for (const std::string& w : written) size += w.size();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& text = arguments[i]->str();
    if (simdjson::validate_utf8(text.data(), text.size())) {
      size += escaped_size(text);
      continue;
    }
    const std::string quoted = base::to_compact(base::Json(text));
    repaired[i] = quoted.substr(1, quoted.size() - 2);
    size += repaired[i]->size();
  }
  std::string out;
  out.reserve(size);
  out += head;
  for (std::size_t i = 0; i < written.size(); ++i) {
    out += written[i];
    if (i < arguments.size()) {
      if (repaired[i]) {
        out += *repaired[i];
      } else {
        append_escaped(out, arguments[i]->view());
      }
    }
  }
  out += rest;
  return out;
}

}  // namespace llm
