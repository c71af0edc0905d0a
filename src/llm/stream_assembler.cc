#include "llm/stream_assembler.h"

#include <simdjson.h>

#include "http/sse_parser.h"

#include <cstring>
#include <utility>
#include <vector>

namespace llm {
namespace {

namespace dom = simdjson::dom;

// A chunk's own structure nests a handful of levels (argument texts are
// strings inside it). The general reader refuses what the fast path's own
// limit refuses, so both read a chunk alike.
constexpr size_t kMaxChunkNesting = simdjson::DEFAULT_MAX_DEPTH;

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
    if (padded.size() < data.size() + simdjson::SIMDJSON_PADDING)
      padded.resize(data.size() + simdjson::SIMDJSON_PADDING);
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

// The text, or an empty one when the value is not a string.
std::string_view text_of(dom::element value) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return {};
  return text;
}

std::optional<dom::object> object_of(dom::element value) {
  dom::object inner;
  if (value.get_object().get(inner) != simdjson::SUCCESS) return std::nullopt;
  return inner;
}

std::optional<dom::array> array_of(dom::element value) {
  dom::array inner;
  if (value.get_array().get(inner) != simdjson::SUCCESS) return std::nullopt;
  return inner;
}

std::optional<int64_t> int_of(dom::element value) {
  int64_t n = 0;
  if (value.get_int64().get(n) != simdjson::SUCCESS) return std::nullopt;
  return n;
}

// The rule of is_our_choice (for the general reader, below) on the fast path.
bool is_our_choice_index(dom::element index) {
  int64_t signed_index = 0;
  if (index.get_int64().get(signed_index) == simdjson::SUCCESS) return signed_index == 0;
  uint64_t unsigned_index = 0;
  if (index.get_uint64().get(unsigned_index) == simdjson::SUCCESS) return unsigned_index == 0;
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

// What the fast path reads from a chunk, as plain views into the parsed
// document. A text is empty when absent or not a string: only texts that are
// not empty count, so the chunk reads the same either way.
//
// Each object is read in one pass that keeps the value of each wanted key;
// where a key repeats, the later value overwrites the earlier one (with
// nothing, when the later value is of another kind), so the last occurrence
// wins as in the general reader. The readers only navigate the document and
// are flattened, so that simdjson's small accessors are inlined: as calls,
// each result goes back through memory and stalls the load that reads it.
struct ChunkView {
  bool error = false;  // an "error" member that is not null
  std::string_view model;
  std::optional<dom::object> usage;
  std::optional<dom::array> choices;
};

struct ChoiceView {
  bool ours = true;
  std::optional<dom::object> delta;
  std::string_view finish_reason;
};

struct DeltaView {
  std::string_view content;
  std::string_view reasoning_content;
  std::string_view reasoning;
  std::optional<dom::array> tool_calls;
  std::optional<dom::array> thinking_blocks;
};

struct ToolCallView {
  std::optional<int64_t> index;
  std::string_view id;
  std::string_view name;
  std::string_view arguments;
};

// False when the chunk is not an object.
[[gnu::flatten]] bool read_chunk(dom::element root, ChunkView& chunk) {
  dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return false;
  for (dom::key_value_pair field : object) {
    if (is_key(field.key, "choices")) {
      chunk.choices = array_of(field.value);
    } else if (is_key(field.key, "model")) {
      chunk.model = text_of(field.value);
    } else if (is_key(field.key, "usage")) {
      chunk.usage = object_of(field.value);
    } else if (is_key(field.key, "error")) {
      chunk.error = !field.value.is_null();
    }
  }
  return true;
}

// False when the element is not an object.
[[gnu::flatten]] bool read_choice(dom::element element, ChoiceView& choice) {
  dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) return false;
  for (dom::key_value_pair field : object) {
    if (is_key(field.key, "delta")) {
      choice.delta = object_of(field.value);
    } else if (is_key(field.key, "index")) {
      choice.ours = is_our_choice_index(field.value);
    } else if (is_key(field.key, "finish_reason")) {
      choice.finish_reason = text_of(field.value);
    }
  }
  return true;
}

[[gnu::flatten]] void read_delta(const dom::object& object, DeltaView& delta) {
  for (dom::key_value_pair field : object) {
    if (is_key(field.key, "content")) {
      delta.content = text_of(field.value);
    } else if (is_key(field.key, "tool_calls")) {
      delta.tool_calls = array_of(field.value);
    } else if (is_key(field.key, "reasoning_content")) {
      delta.reasoning_content = text_of(field.value);
    } else if (is_key(field.key, "reasoning")) {
      delta.reasoning = text_of(field.value);
    } else if (is_key(field.key, "thinking_blocks")) {
      delta.thinking_blocks = array_of(field.value);
    }
  }
}

// False when the element is not an object.
[[gnu::flatten]] bool read_tool_call(dom::element element, ToolCallView& call) {
  dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) return false;
  std::optional<dom::object> function;
  for (dom::key_value_pair field : object) {
    if (is_key(field.key, "function")) {
      function = object_of(field.value);
    } else if (is_key(field.key, "index")) {
      call.index = int_of(field.value);
    } else if (is_key(field.key, "id")) {
      call.id = text_of(field.value);
    }
  }
  if (function) {
    for (dom::key_value_pair field : *function) {
      if (is_key(field.key, "arguments")) {
        call.arguments = text_of(field.value);
      } else if (is_key(field.key, "name")) {
        call.name = text_of(field.value);
      }
    }
  }
  return true;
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
  // No chunk nests deep; a text that does is refused before a tree is built,
  // so nothing later writes or copies one recursively.
  if (json_nesting_depth(data, kMaxChunkNesting) > kMaxChunkNesting) {
    fail(
        CompletionError{
            0, {}, "model stream sent a chunk nested deeper than " + std::to_string(kMaxChunkNesting) + " levels"},
        out);
    return;
  }
  auto chunk = base::parse_lenient(data);
  if (!chunk || !chunk->is_object()) {
    fail(CompletionError{0, {}, "model stream sent a chunk that is not a JSON object"}, out);
    return;
  }
  feed_chunk(*chunk, out);
}

bool StreamAssembler::feed_fast(std::string_view data, bool padded, std::vector<StreamItem>& out) {
  dom::element root;
  if (chunk_reader().parse(data, padded).get(root) != simdjson::SUCCESS) return false;
  ChunkView chunk;
  if (!read_chunk(root, chunk) || chunk.error) return false;

  if (!chunk.model.empty() && chunk.model != model_) model_.assign(chunk.model);
  if (chunk.usage) usage_ = usage_from_dom(*chunk.usage);
  if (!chunk.choices) return true;
  for (dom::element element : *chunk.choices) {
    ChoiceView choice;
    if (!read_choice(element, choice) || !choice.ours) continue;
    if (choice.delta) feed_fast_delta(*choice.delta, out);
    if (!choice.finish_reason.empty()) add_finish_reason(std::string(choice.finish_reason), out);
  }
  return true;
}

void StreamAssembler::feed_fast_delta(const dom::object& object, std::vector<StreamItem>& out) {
  DeltaView delta;
  read_delta(object, delta);
  bool reasoning_seen = false;
  for (std::string_view text : {delta.reasoning_content, delta.reasoning}) {
    if (!text.empty()) {
      add_reasoning(text, out);
      reasoning_seen = true;
      break;
    }
  }
  if (delta.thinking_blocks) {
    for (dom::element b : *delta.thinking_blocks) {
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
  if (!delta.content.empty()) add_text(delta.content, out);
  if (!delta.tool_calls) return;
  for (dom::element element : *delta.tool_calls) {
    ToolCallView call;
    if (!read_tool_call(element, call)) continue;
    add_tool_call(call.index, call.id, call.name, call.arguments, out);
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
  if (auto text = base::get_string(delta, "content"); text && !text->empty()) add_text(*text, out);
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
  out.emplace_back(std::in_place_type<ReasoningChunk>, std::string(text), reasoning_index_);
}

void StreamAssembler::add_text(std::string_view text, std::vector<StreamItem>& out) {
  text_ += text;
  if (any_reasoning_) other_content_since_reasoning_ = true;
  out.emplace_back(std::in_place_type<TextChunk>, std::string(text));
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
  add_tool_call(base::get_int(call, "index"), base::get_string(call, "id").value_or(""), std::move(name),
                std::move(arguments), out);
}

void StreamAssembler::add_tool_call(std::optional<int64_t> wire_index, std::string_view id, std::string_view name,
                                    std::string_view arguments, std::vector<StreamItem>& out) {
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
  auto& chunk = std::get<ToolCallChunk>(out.emplace_back(std::in_place_type<ToolCallChunk>));
  chunk.index = static_cast<uint32_t>(*slot);
  if (s.id.empty() && !id.empty()) {
    s.id.assign(id);
    chunk.id.assign(id);
  }
  if (s.name.empty() && !name.empty()) {
    s.name.assign(name);
    chunk.name.assign(name);
  }
  s.arguments += arguments;
  chunk.arguments.assign(arguments);
  other_content_since_reasoning_ = any_reasoning_;
}

void StreamAssembler::complete_parts(std::vector<StreamItem>& out) {
  if (parts_completed_) return;
  parts_completed_ = true;
  for (const auto& [index, slot] : reasoning_) {
    out.push_back(ReasoningBlock{ReasoningPart{slot.text, index, slot.provider_data}});
  }
  completed_calls_.reserve(calls_.size());
  for (size_t i = 0; i < calls_.size(); ++i) {
    // The slot's text moves into the call; the item and the final reply
    // share it.
    completed_calls_.push_back(make_tool_call(calls_[i].id, calls_[i].name, std::move(calls_[i].arguments)));
    calls_[i].arguments.clear();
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
