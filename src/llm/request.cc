#include "llm/request.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/utf8.h"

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

// A tool result's text held apart from the wire message it belongs to (the
// index of that message in `out`), for the writer to put in place.
struct HeldResult {
  std::size_t message;
  SharedText text;
};

// `held`: when set, each tool message's "content" is left "" and its text is
// listed there instead, in order: a tool's answer may be tens of megabytes.
void append_user(const UserMessage& m, base::Json& out, std::vector<HeldResult>* held = nullptr) {
  base::Json parts = base::Json::array();
  base::Json tool_images = base::Json::array();
  for (const auto& part : m.content) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      parts.push_back(base::Json{{"type", "text"}, {"text", t->text}});
    } else if (const auto* image = std::get_if<ImagePart>(&part)) {
      parts.push_back(image_url_json(*image));
    } else {
      const auto& result = std::get<ToolResultPart>(part);
      std::string text = tool_result_text(result, tool_images);
      if (held) {
        held->push_back(HeldResult{out.size(), SharedText(std::move(text))});
        text.clear();
      }
      base::Json message = base::Json::object();
      message["role"] = "tool";
      message["tool_call_id"] = result.call_id;
      message["content"] = std::move(text);
      out.push_back(std::move(message));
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

bool is_call(const AssistantPart& part) { return std::holds_alternative<ToolCallPart>(part); }

bool calls_only(const Message& message) {
  const auto* assistant = std::get_if<AssistantMessage>(&message);
  return assistant != nullptr && !assistant->content.empty() &&
         std::all_of(assistant->content.begin(), assistant->content.end(), is_call);
}

// The assistant message at `at`, joined by the assistant messages of calls
// alone that follow it when it makes calls itself: a history may hold the
// calls of one reply as a message each, and the endpoint wants every call of
// a message answered before the next message. `next` is set past them.
const AssistantMessage& wire_assistant(const std::vector<Message>& messages, std::size_t at, std::size_t& next,
                                       std::optional<AssistantMessage>& joined) {
  const auto& first = std::get<AssistantMessage>(messages[at]);
  next = at + 1;
  if (std::none_of(first.content.begin(), first.content.end(), is_call)) return first;
  while (next < messages.size() && calls_only(messages[next])) ++next;
  if (next == at + 1) return first;
  joined.emplace(first);
  for (std::size_t k = at + 1; k < next; ++k) {
    const auto& calls = std::get<AssistantMessage>(messages[k]).content;
    joined->content.insert(joined->content.end(), calls.begin(), calls.end());
  }
  return *joined;
}

base::Json tool_choice_json(const ToolChoice& choice) {
  switch (choice.kind) {
    case ToolChoice::Kind::Auto: return "auto";
    case ToolChoice::Kind::None: return "none";
    case ToolChoice::Kind::Required: return "required";
    case ToolChoice::Kind::Function: break;
  }
  return base::Json{{"type", "function"}, {"function", {{"name", choice.function}}}};
}

// The body without its messages (`messages` stands in their place). The
// tools are written in full, or with `tools_placeholder` as null, for the
// piece writer to put the definitions' own texts there.
base::Json body_around(const CompletionRequest& request, const std::string& model, base::Json messages,
                       bool tools_placeholder = false) {
  base::Json body{{"model", request.model.empty() ? model : request.model}, {"messages", std::move(messages)}};
  if (!request.tools.empty()) body["tools"] = tools_placeholder ? base::Json() : tools_json(request.tools);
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

// One pass over a body's pieces; an escape cut by the end of a read is held
// over to the next.
class ChatBodyReader final : public http::BodyReader {
 public:
  explicit ChatBodyReader(const std::vector<ChatBody::Piece>& pieces) : pieces_(pieces) {}

  size_t read(char* out, size_t n) override {
    size_t done = 0;
    while (done < n) {
      if (held_at_ < held_size_) {
        const size_t k = std::min(n - done, held_size_ - held_at_);
        std::memcpy(out + done, held_ + held_at_, k);
        held_at_ += k;
        done += k;
        continue;
      }
      if (piece_ == pieces_.size()) break;
      const ChatBody::Piece& piece = pieces_[piece_];
      const std::string_view source = piece.source();
      if (!piece.argument) {
        const size_t k = std::min(n - done, source.size() - at_);
        std::memcpy(out + done, source.data() + at_, k);
        at_ += k;
        done += k;
      } else {
        while (done < n && at_ < source.size()) {
          const size_t limit = std::min(source.size(), at_ + (n - done));
          size_t run = at_;
          while (run < limit && base::json_escape::as_is(source[run])) ++run;
          std::memcpy(out + done, source.data() + at_, run - at_);
          done += run - at_;
          at_ = run;
          if (run == limit) break;
          held_size_ = base::json_escape::write(source[at_++], held_);
          held_at_ = std::min(n - done, held_size_);
          std::memcpy(out + done, held_, held_at_);
          done += held_at_;
        }
      }
      if (at_ == source.size()) {
        ++piece_;
        at_ = 0;
      }
    }
    return done;
  }

 private:
  const std::vector<ChatBody::Piece>& pieces_;
  size_t piece_ = 0;
  size_t at_ = 0;  // in the piece's source
  char held_[6] = {};
  size_t held_size_ = 0;
  size_t held_at_ = 0;
};

base::Json wire_json(const std::string& name, const std::string& description, const base::Json& parameters) {
  return base::Json{{"type", "function"},
                    {"function", {{"name", name}, {"description", description}, {"parameters", parameters}}}};
}

}  // namespace

SharedSchema make_schema(base::Json value) {
  auto schema = std::make_shared<Schema>();
  try {
    schema->text = value.dump(-1, ' ', false, base::Json::error_handler_t::strict);
  } catch (const std::exception&) {
    schema->valid_utf8 = false;
    schema->text = base::to_compact(value);
  }
  schema->value = std::move(value);
  return schema;
}

ToolDefinition::ToolDefinition() : ToolDefinition(std::string(), std::string(), base::Json()) {}

ToolDefinition::ToolDefinition(std::string name, std::string description, base::Json parameters)
    : ToolDefinition(std::move(name), std::move(description), make_schema(std::move(parameters))) {}

ToolDefinition::ToolDefinition(std::string name, std::string description, SharedSchema parameters) {
  auto data = std::make_shared<Data>();
  // Written around the schema's own text: the bytes base::to_compact gives
  // wire_json's tree.
  data->valid_utf8 = parameters->valid_utf8 && base::is_valid_utf8(name) && base::is_valid_utf8(description);
  std::string& text = data->wire_text;
  text.reserve(name.size() + description.size() + parameters->text.size() + 64);
  text += R"({"type":"function","function":{"name":)";
  base::append_compact_string(text, name);
  text += R"(,"description":)";
  base::append_compact_string(text, description);
  text += R"(,"parameters":)";
  text += parameters->text;
  text += "}}";
  data->name = std::move(name);
  data->description = std::move(description);
  data->parameters = std::move(parameters);
  data_ = std::move(data);
}

bool ToolDefinition::operator==(const ToolDefinition& other) const {
  return data_ == other.data_ ||
         (name() == other.name() && description() == other.description() && parameters() == other.parameters());
}

base::Json tools_json(const std::vector<ToolDefinition>& tools) {
  base::Json out = base::Json::array();
  for (const auto& tool : tools) out.push_back(wire_json(tool.name(), tool.description(), tool.parameters()));
  return out;
}

std::string tools_text(const std::vector<ToolDefinition>& tools) {
  std::size_t size = 2;
  for (const auto& tool : tools) size += tool.wire_text().size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i != 0) out += ',';
    out += tools[i].wire_text();
  }
  out += ']';
  return out;
}

std::string strict_tools_text(const std::vector<ToolDefinition>& tools) {
  const bool valid =
      std::all_of(tools.begin(), tools.end(), [](const ToolDefinition& tool) { return tool.valid_utf8(); });
  return valid ? tools_text(tools) : std::string();
}

base::Json chat_messages_json(const CompletionRequest& request) {
  base::Json out = base::Json::array();
  if (request.preamble) out.push_back(base::Json{{"role", "system"}, {"content", *request.preamble}});
  const std::vector<Message>& messages = request.messages;
  for (std::size_t i = 0; i < messages.size();) {
    const Message& message = messages[i];
    if (const auto* s = std::get_if<SystemMessage>(&message)) {
      out.push_back(base::Json{{"role", "system"}, {"content", s->text}});
      ++i;
    } else if (const auto* u = std::get_if<UserMessage>(&message)) {
      append_user(*u, out);
      ++i;
    } else {
      std::optional<AssistantMessage> joined;
      append_assistant(wire_assistant(messages, i, i, joined), out);
    }
  }
  return out;
}

base::Json chat_body_json(const CompletionRequest& request, const std::string& model) {
  return body_around(request, model, chat_messages_json(request));
}

std::string chat_body_text(const CompletionRequest& request, const std::string& model) {
  return chat_body(request, model).text();
}

std::unique_ptr<http::BodyReader> ChatBody::open() const { return std::make_unique<ChatBodyReader>(pieces_); }

std::string ChatBody::text() const {
  std::string out;
  out.reserve(size_);
  for (const Piece& piece : pieces_) {
    if (piece.argument) {
      base::json_escape::append(out, piece.argument->view());
    } else {
      out += piece.written;
    }
  }
  return out;
}

namespace {

// The body's pieces as they are put: written text joins the piece before it
// when that one is written too; an argument or a result stays a piece of its
// own, escaped as it is read.
class BodyWriter {
 public:
  void put_written(std::string_view text) {
    if (pieces.empty() || pieces.back().argument) {
      pieces.push_back(ChatBody::Piece{std::string(text), std::nullopt});
    } else {
      pieces.back().written.append(text);
    }
    size += text.size();
  }

  void put_argument(const SharedText& text) {
    // Text that is not valid UTF-8 is repaired the way the writer repairs
    // it, and goes out written.
    if (!simdjson::validate_utf8(text.view().data(), text.size())) {
      const std::string quoted = base::to_compact(base::Json(text.str()));
      put_written(std::string_view(quoted).substr(1, quoted.size() - 2));
      return;
    }
    if (text.empty()) return;
    pieces.push_back(ChatBody::Piece{std::string(), text});
    size += base::json_escape::size(text.view());
  }

  // One wire message of the list, each of `held` spliced in at the next
  // `slot` of its text, in order: a quote inside a string value is always
  // escaped, so the key's bare quotes mark only these places. False when a
  // place is missing.
  bool put_message(const base::Json& wire_message, const std::vector<const SharedText*>& held,
                   std::string_view slot = R"("arguments":"")") {
    if (!first_message_) put_written(",");
    first_message_ = false;
    const std::string text = base::to_compact(wire_message);
    std::size_t from = 0;
    for (const SharedText* argument : held) {
      const std::size_t at = text.find(slot, from);
      if (at == std::string::npos) return false;
      const std::size_t split = at + slot.size() - 1;  // before the closing quote
      put_written(std::string_view(text).substr(from, split - from));
      put_argument(*argument);
      from = split;
    }
    put_written(std::string_view(text).substr(from));
    return true;
  }

  // The system text is most of a short request's body: written straight
  // in, not copied into a tree and written from it.
  void put_system_text(const std::string& preamble) {
    std::string system;
    system.reserve(preamble.size() + 64);
    system += R"({"role":"system","content":)";
    base::append_compact_string(system, preamble);
    system += "}";
    put_written(system);
    first_message_ = false;
  }

  std::vector<ChatBody::Piece> pieces;
  uint64_t size = 0;

 private:
  bool first_message_ = true;
};

// The body's text before and after its list of messages, or none when the
// whole tree must be written instead.
struct AroundMessages {
  std::string head;  // up to the list's opening bracket
  std::string rest;  // after its closing one
};

std::optional<AroundMessages> text_around_messages(const CompletionRequest& request, const std::string& model) {
  // An additional parameter named "messages" or "tools" takes that key's
  // place: rare enough for the whole tree.
  const bool params_object = request.additional_params && request.additional_params->is_object();
  if (params_object &&
      (request.additional_params->contains("messages") || request.additional_params->contains("tools"))) {
    return std::nullopt;
  }
  const base::Json around = body_around(request, model, base::Json(), true);
  AroundMessages text;
  text.head = "{\"model\":" + base::to_compact(around.at("model")) + ",\"messages\":";
  text.rest = base::to_compact(around);
  if (!text.rest.starts_with(text.head + "null")) return std::nullopt;
  text.rest.erase(0, text.head.size() + 4);
  if (!request.tools.empty()) {
    // "tools" follows "messages": its placeholder opens the rest.
    constexpr std::string_view kPlaceholder = ",\"tools\":null";
    if (!text.rest.starts_with(kPlaceholder)) return std::nullopt;
    text.rest.replace(0, kPlaceholder.size(), ",\"tools\":" + tools_text(request.tools));
  }
  return text;
}

// Every message of the list. Each call left "arguments":"" in its function
// object, in call order, and a tool message its "content":"" for its
// result: the held texts go in there. False when a place is missing.
bool put_messages(BodyWriter& writer, const std::vector<Message>& messages) {
  const std::vector<const SharedText*> none;
  for (std::size_t i = 0; i < messages.size();) {
    const Message& message = messages[i];
    base::Json wire = base::Json::array();
    std::vector<const SharedText*> held;
    // Outlives the puts below: `held` points into it.
    std::optional<AssistantMessage> joined;
    std::vector<HeldResult> results;
    if (const auto* sys = std::get_if<SystemMessage>(&message)) {
      wire.push_back(base::Json{{"role", "system"}, {"content", sys->text}});
      ++i;
    } else if (const auto* u = std::get_if<UserMessage>(&message)) {
      append_user(*u, wire, &results);
      ++i;
    } else {
      append_assistant(wire_assistant(messages, i, i, joined), wire, &held);
    }
    std::size_t next_result = 0;
    for (std::size_t w = 0; w < wire.size(); ++w) {
      if (next_result < results.size() && results[next_result].message == w) {
        const std::vector<const SharedText*> result{&results[next_result++].text};
        if (!writer.put_message(wire[w], result, R"("content":"")")) return false;
        continue;
      }
      if (!writer.put_message(wire[w], w + 1 == wire.size() ? held : none)) return false;
    }
  }
  return true;
}

// The body piece by piece; false when the whole tree must be written instead.
bool put_body(BodyWriter& writer, const CompletionRequest& request, const std::string& model) {
  auto around = text_around_messages(request, model);
  if (!around) return false;
  writer.put_written(around->head);
  writer.put_written("[");
  if (request.preamble) writer.put_system_text(*request.preamble);
  if (!put_messages(writer, request.messages)) return false;
  writer.put_written("]");
  writer.put_written(around->rest);
  return true;
}

}  // namespace

ChatBody chat_body(const CompletionRequest& request, const std::string& model) {
  BodyWriter writer;
  if (!put_body(writer, request, model)) {
    writer = BodyWriter();
    writer.put_written(base::to_compact(chat_body_json(request, model)));
  }
  ChatBody body;
  body.pieces_ = std::move(writer.pieces);
  body.size_ = writer.size;
  return body;
}

}  // namespace llm
