#include "llm/stream_assembler.h"

#include <simdjson.h>

#include "http/sse_parser.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace llm {
namespace {

namespace dom = simdjson::dom;

static_assert(http::SseEvent::kDataSlack >= simdjson::SIMDJSON_PADDING,
              "an SSE event's data must have room for simdjson's padding");

// One parser and one padded input copy per thread, reused: their buffers
// grow to the largest chunk, so a chunk costs no allocation.
struct ChunkReader {
  dom::parser parser;
  std::vector<char> padded;

  // `in_place`: the bytes past the end are allocated (simdjson reads up to
  // SIMDJSON_PADDING of them), so the payload needs no copy.
  simdjson::simdjson_result<dom::element> parse(std::string_view data, bool in_place) {
    if (in_place) return parser.parse(data.data(), data.size(), /*realloc_if_needed=*/false);
    if (padded.size() < data.size() + simdjson::SIMDJSON_PADDING) padded.resize(data.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(padded.data(), data.data(), data.size());
    return parser.parse(padded.data(), data.size(), /*realloc_if_needed=*/false);
  }
};

ChunkReader& chunk_reader() {
  thread_local ChunkReader reader;
  return reader;
}

// The value of the key's last occurrence, as the general reader keeps it.
std::optional<dom::element> last(dom::object object, std::string_view key) {
  std::optional<dom::element> found;
  for (dom::key_value_pair field : object) {
    if (field.key == key) found = field.value;
  }
  return found;
}

// A key compared with a name whose length the compiler knows: the compare
// becomes a few inlined loads, not a memcmp call per candidate key.
template <size_t N>
bool is_key(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

std::optional<std::string_view> as_string(const std::optional<dom::element>& value) {
  std::string_view text;
  if (!value || value->get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
}

std::optional<dom::object> as_object(const std::optional<dom::element>& value) {
  dom::object inner;
  if (!value || value->get_object().get(inner) != simdjson::SUCCESS) return std::nullopt;
  return inner;
}

std::optional<dom::array> as_array(const std::optional<dom::element>& value) {
  dom::array inner;
  if (!value || value->get_array().get(inner) != simdjson::SUCCESS) return std::nullopt;
  return inner;
}

std::optional<int64_t> as_int(const std::optional<dom::element>& value) {
  int64_t n = 0;
  if (!value || value->get_int64().get(n) != simdjson::SUCCESS) return std::nullopt;
  return n;
}

// The rule of is_our_choice (for the general reader, below) on the fast path.
bool is_our_choice(const std::optional<dom::element>& index) {
  if (!index) return true;
  int64_t signed_index = 0;
  if (index->get_int64().get(signed_index) == simdjson::SUCCESS) return signed_index == 0;
  uint64_t unsigned_index = 0;
  if (index->get_uint64().get(unsigned_index) == simdjson::SUCCESS) return unsigned_index == 0;
  return true;
}

std::optional<std::string_view> last_string(dom::object object, std::string_view key) {
  auto value = last(object, key);
  std::string_view text;
  if (!value || value->get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
}

std::optional<dom::object> last_object(dom::object object, std::string_view key) {
  auto value = last(object, key);
  dom::object inner;
  if (!value || value->get_object().get(inner) != simdjson::SUCCESS) return std::nullopt;
  return inner;
}

uint64_t uint_or_zero(dom::object object, std::string_view key) {
  auto value = last(object, key);
  uint64_t n = 0;
  if (!value || value->get_uint64().get(n) != simdjson::SUCCESS) return 0;
  return n;
}

Usage usage_from_dom(dom::object usage) {
  Usage u;
  u.input_tokens = uint_or_zero(usage, "prompt_tokens");
  u.output_tokens = uint_or_zero(usage, "completion_tokens");
  if (auto details = last_object(usage, "prompt_tokens_details")) {
    u.cached_input_tokens = uint_or_zero(*details, "cached_tokens");
  }
  if (u.cached_input_tokens == 0) u.cached_input_tokens = uint_or_zero(usage, "cache_read_input_tokens");
  u.cache_write_tokens = uint_or_zero(usage, "cache_creation_input_tokens");
  if (auto details = last_object(usage, "completion_tokens_details")) {
    u.reasoning_tokens = uint_or_zero(*details, "reasoning_tokens");
  }
  return u;
}

uint64_t uint_or_zero(const base::Json& object, std::string_view key) {
  return base::get_uint(object, key).value_or(0);
}

// We ask for one choice; a backend that numbers choices sends ours as 0, one
// that does not leaves the index out. Any other integer, however large, is
// another choice.
bool is_our_choice(const base::Json& choice) {
  const auto it = choice.find("index");
  if (it == choice.end()) return true;
  if (it->is_number_unsigned()) return it->get<uint64_t>() == 0;
  if (it->is_number_integer()) return it->get<int64_t>() == 0;
  return true;
}

// A tool call's index on the wire, when it is an integer we can hold.
std::optional<int64_t> wire_index(const base::Json& call) {
  const auto it = call.find("index");
  if (it == call.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const uint64_t n = it->get<uint64_t>();
    if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

std::string error_code_text(const base::Json& error) {
  const auto it = error.find("code");
  if (it == error.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return base::to_compact(*it);
  return {};
}

}  // namespace

Usage usage_from_json(const base::Json& usage) {
  Usage u;
  if (!usage.is_object()) return u;
  u.input_tokens = uint_or_zero(usage, "prompt_tokens");
  u.output_tokens = uint_or_zero(usage, "completion_tokens");
  if (const base::Json* details = base::get_object(usage, "prompt_tokens_details")) {
    u.cached_input_tokens = uint_or_zero(*details, "cached_tokens");
  }
  if (u.cached_input_tokens == 0) u.cached_input_tokens = uint_or_zero(usage, "cache_read_input_tokens");
  u.cache_write_tokens = uint_or_zero(usage, "cache_creation_input_tokens");
  if (const base::Json* details = base::get_object(usage, "completion_tokens_details")) {
    u.reasoning_tokens = uint_or_zero(*details, "reasoning_tokens");
  }
  return u;
}

void StreamAssembler::feed(std::string_view data, std::vector<StreamItem>& out) { feed_payload(data, false, out); }

void StreamAssembler::feed_in_place(const std::string& data, std::vector<StreamItem>& out) {
  feed_payload(data, data.capacity() >= data.size() + simdjson::SIMDJSON_PADDING, out);
}

void StreamAssembler::feed_payload(std::string_view data, bool padded, std::vector<StreamItem>& out) {
  if (ended_) return;
  if (data == "[DONE]") {
    complete_parts(out);
    emit_final(out);
    return;
  }
  if (fast_reader_ && feed_fast(data, padded, out)) return;
  auto chunk = base::parse_lenient(data);
  if (!chunk || !chunk->is_object()) {
    fail(CompletionError{0, {}, "model stream sent a chunk that is not a JSON object"}, out);
    return;
  }
  feed_chunk(*chunk, out);
}

// Each object is read in one pass that keeps the value of each wanted key;
// where a key repeats, the later value overwrites the earlier one, so the
// last occurrence wins as in the general reader.
bool StreamAssembler::feed_fast(std::string_view data, bool padded, std::vector<StreamItem>& out) {
  dom::element root;
  if (chunk_reader().parse(data, padded).get(root) != simdjson::SUCCESS) return false;
  dom::object chunk;
  if (root.get_object().get(chunk) != simdjson::SUCCESS) return false;
  std::optional<dom::element> error, model_value, usage, choices_value;
  for (dom::key_value_pair field : chunk) {
    if (is_key(field.key, "choices")) {
      choices_value = field.value;
    } else if (is_key(field.key, "model")) {
      model_value = field.value;
    } else if (is_key(field.key, "usage")) {
      usage = field.value;
    } else if (is_key(field.key, "error")) {
      error = field.value;
    }
  }
  if (error && !error->is_null()) return false;

  if (auto model = as_string(model_value); model && !model->empty()) model_.assign(*model);
  if (auto object = as_object(usage)) usage_ = usage_from_dom(*object);
  auto choices = as_array(choices_value);
  if (!choices) return true;
  for (dom::element element : *choices) {
    dom::object choice;
    if (element.get_object().get(choice) != simdjson::SUCCESS) continue;
    std::optional<dom::element> index, delta, finish_value;
    for (dom::key_value_pair field : choice) {
      if (is_key(field.key, "delta")) {
        delta = field.value;
      } else if (is_key(field.key, "index")) {
        index = field.value;
      } else if (is_key(field.key, "finish_reason")) {
        finish_value = field.value;
      }
    }
    if (!is_our_choice(index)) continue;
    if (auto object = as_object(delta)) feed_fast_delta(*object, out);
    if (auto reason = as_string(finish_value); reason && !reason->empty()) add_finish_reason(std::string(*reason), out);
  }
  return true;
}

void StreamAssembler::feed_fast_delta(const dom::object& delta, std::vector<StreamItem>& out) {
  std::optional<dom::element> content, tool_calls, reasoning_content, reasoning, thinking_blocks;
  for (dom::key_value_pair field : delta) {
    if (is_key(field.key, "content")) {
      content = field.value;
    } else if (is_key(field.key, "tool_calls")) {
      tool_calls = field.value;
    } else if (is_key(field.key, "reasoning_content")) {
      reasoning_content = field.value;
    } else if (is_key(field.key, "reasoning")) {
      reasoning = field.value;
    } else if (is_key(field.key, "thinking_blocks")) {
      thinking_blocks = field.value;
    }
  }
  bool reasoning_seen = false;
  for (const auto* value : {&reasoning_content, &reasoning}) {
    if (auto text = as_string(*value); text && !text->empty()) {
      add_reasoning(*text, out);
      reasoning_seen = true;
      break;
    }
  }
  if (auto blocks = as_array(thinking_blocks)) {
    for (dom::element b : *blocks) {
      dom::object block;
      if (b.get_object().get(block) != simdjson::SUCCESS) continue;
      if (auto text = last_string(block, "thinking"); !reasoning_seen && text && !text->empty()) {
        add_reasoning(*text, out);
      }
      if (auto signature = last_string(block, "signature"); signature && !signature->empty()) {
        add_signature(std::string(*signature));
      }
    }
  }
  if (auto text = as_string(content); text && !text->empty()) add_text(std::string(*text), out);
  if (auto calls = as_array(tool_calls)) {
    for (dom::element c : *calls) {
      dom::object call;
      if (c.get_object().get(call) != simdjson::SUCCESS) continue;
      std::optional<dom::element> call_index, id, function_value;
      for (dom::key_value_pair field : call) {
        if (is_key(field.key, "function")) {
          function_value = field.value;
        } else if (is_key(field.key, "index")) {
          call_index = field.value;
        } else if (is_key(field.key, "id")) {
          id = field.value;
        }
      }
      std::string_view name;
      std::string_view arguments;
      if (auto function = as_object(function_value)) {
        std::optional<dom::element> name_value, arguments_value;
        for (dom::key_value_pair field : *function) {
          if (is_key(field.key, "arguments")) {
            arguments_value = field.value;
          } else if (is_key(field.key, "name")) {
            name_value = field.value;
          }
        }
        name = as_string(name_value).value_or("");
        arguments = as_string(arguments_value).value_or("");
      }
      add_tool_call(as_int(call_index), std::string(as_string(id).value_or("")), std::string(name),
                    std::string(arguments), out);
    }
  }
}

void StreamAssembler::feed_chunk(const base::Json& chunk, std::vector<StreamItem>& out) {
  if (const auto it = chunk.find("error"); it != chunk.end() && !it->is_null()) {
    std::string message = "model stream returned an error";
    if (it->is_object()) {
      const std::string code = error_code_text(*it);
      if (!code.empty()) message += " (code " + code + ")";
      if (auto text = base::get_string(*it, "message")) message += ": " + *text;
    } else if (it->is_string()) {
      message += ": " + it->get<std::string>();
    }
    fail(CompletionError{0, base::to_compact(*it), std::move(message)}, out);
    return;
  }
  if (auto model = base::get_string(chunk, "model"); model && !model->empty()) model_ = std::move(*model);
  if (const base::Json* usage = base::get_object(chunk, "usage")) usage_ = usage_from_json(*usage);
  const base::Json* choices = base::get_array(chunk, "choices");
  if (choices == nullptr) return;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) continue;
    if (!is_our_choice(choice)) continue;
    if (const base::Json* delta = base::get_object(choice, "delta")) feed_delta(*delta, out);
    if (auto reason = base::get_string(choice, "finish_reason"); reason && !reason->empty()) {
      add_finish_reason(std::move(*reason), out);
    }
  }
}

void StreamAssembler::feed_delta(const base::Json& delta, std::vector<StreamItem>& out) {
  // LiteLLM names streamed reasoning "reasoning_content"; some backends say
  // "reasoning".
  bool reasoning_seen = false;
  for (const char* key : {"reasoning_content", "reasoning"}) {
    if (auto text = base::get_string(delta, key); text && !text->empty()) {
      add_reasoning(*text, out);
      reasoning_seen = true;
      break;
    }
  }
  // Anthropic's thinking blocks (through LiteLLM) repeat the reasoning text
  // and carry the block's signature.
  if (const base::Json* blocks = base::get_array(delta, "thinking_blocks")) {
    for (const auto& block : *blocks) {
      if (!block.is_object()) continue;
      if (auto text = base::get_string(block, "thinking"); !reasoning_seen && text && !text->empty()) {
        add_reasoning(*text, out);
      }
      if (auto signature = base::get_string(block, "signature"); signature && !signature->empty()) {
        add_signature(std::move(*signature));
      }
    }
  }
  if (auto text = base::get_string(delta, "content"); text && !text->empty()) add_text(std::move(*text), out);
  if (const base::Json* calls = base::get_array(delta, "tool_calls")) {
    for (const auto& call : *calls) {
      if (call.is_object()) feed_tool_call(call, out);
    }
  }
}

void StreamAssembler::add_reasoning(std::string_view text, std::vector<StreamItem>& out) {
  // Reasoning that resumes after text or tool calls is a new block.
  if (other_content_since_reasoning_) {
    ++reasoning_index_;
    other_content_since_reasoning_ = false;
  }
  any_reasoning_ = true;
  reasoning_[reasoning_index_].text += text;
  out.push_back(ReasoningChunk{std::string(text), reasoning_index_});
}

void StreamAssembler::add_text(std::string text, std::vector<StreamItem>& out) {
  text_ += text;
  if (any_reasoning_) other_content_since_reasoning_ = true;
  out.push_back(TextChunk{std::move(text)});
}

void StreamAssembler::add_signature(std::string signature) {
  reasoning_[reasoning_index_].provider_data = base::Json{{"signature", std::move(signature)}};
  any_reasoning_ = true;
}

void StreamAssembler::add_finish_reason(std::string reason, std::vector<StreamItem>& out) {
  finish_reason_ = std::move(reason);
  complete_parts(out);
}

void StreamAssembler::feed_tool_call(const base::Json& call, std::vector<StreamItem>& out) {
  std::string name;
  std::string arguments;
  if (const base::Json* function = base::get_object(call, "function")) {
    name = base::get_string(*function, "name").value_or("");
    arguments = base::get_string(*function, "arguments").value_or("");
  }
  add_tool_call(wire_index(call), base::get_string(call, "id").value_or(""), std::move(name),
                std::move(arguments), out);
}

void StreamAssembler::add_tool_call(std::optional<int64_t> wire_index, std::string id, std::string name,
                                    std::string arguments, std::vector<StreamItem>& out) {
  // Find the call's slot. Some backends number every call 0 and tell them
  // apart only by id, so a new id on a known index opens a new slot.
  std::optional<size_t> slot;
  if (wire_index) {
    if (const auto it = slot_of_wire_index_.find(*wire_index); it != slot_of_wire_index_.end()) slot = it->second;
  } else if (!calls_.empty()) {
    slot = calls_.size() - 1;
  }
  if (slot && !id.empty() && !calls_[*slot].id.empty() && calls_[*slot].id != id) slot.reset();
  if (!slot) {
    slot = calls_.size();
    calls_.emplace_back();
    if (wire_index) slot_of_wire_index_[*wire_index] = *slot;
  }

  ToolCallSlot& s = calls_[*slot];
  ToolCallChunk chunk{static_cast<uint32_t>(*slot), {}, {}, {}};
  if (s.id.empty() && !id.empty()) {
    s.id = id;
    chunk.id = std::move(id);
  }
  if (s.name.empty() && !name.empty()) {
    s.name = name;
    chunk.name = std::move(name);
  }
  s.arguments += arguments;
  chunk.arguments = std::move(arguments);
  other_content_since_reasoning_ = any_reasoning_;
  out.push_back(std::move(chunk));
}

void StreamAssembler::complete_parts(std::vector<StreamItem>& out) {
  if (parts_completed_) return;
  parts_completed_ = true;
  for (const auto& [index, slot] : reasoning_) {
    out.push_back(ReasoningBlock{ReasoningPart{slot.text, index, slot.provider_data}});
  }
  completed_calls_.reserve(calls_.size());
  for (size_t i = 0; i < calls_.size(); ++i) {
    completed_calls_.push_back(make_tool_call(calls_[i].id, calls_[i].name, calls_[i].arguments));
    out.push_back(ToolCallComplete{static_cast<uint32_t>(i), completed_calls_.back()});
  }
}

void StreamAssembler::emit_final(std::vector<StreamItem>& out) {
  FinalResponse final_item;
  for (const auto& [index, slot] : reasoning_) {
    final_item.message.content.push_back(ReasoningPart{slot.text, index, slot.provider_data});
  }
  if (!text_.empty()) final_item.message.content.push_back(TextPart{text_});
  // Nothing is assembled after the final item: the completed calls move.
  for (auto& call : completed_calls_) final_item.message.content.push_back(std::move(call));
  final_item.usage = usage_;
  final_item.model = model_;
  final_item.finish_reason = finish_reason_;
  out.push_back(std::move(final_item));
  ended_ = true;
}

void StreamAssembler::finish(std::vector<StreamItem>& out) {
  if (ended_) return;
  if (parts_completed_) {
    emit_final(out);
    return;
  }
  fail(CompletionError{0, {}, "model stream ended before the reply was complete"}, out);
}

void StreamAssembler::fail(CompletionError error, std::vector<StreamItem>& out) {
  out.push_back(std::move(error));
  ended_ = true;
}

}  // namespace llm
