#include "llm/stream_assembler.h"

namespace llm {
namespace {

uint64_t uint_or_zero(const base::Json& object, std::string_view key) {
  return base::get_uint(object, key).value_or(0);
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

void StreamAssembler::feed(std::string_view data, std::vector<StreamItem>& out) {
  if (ended_) return;
  if (data == "[DONE]") {
    complete_parts(out);
    emit_final(out);
    return;
  }
  auto chunk = base::parse_lenient(data);
  if (!chunk || !chunk->is_object()) {
    fail(CompletionError{0, {}, "model stream sent a chunk that is not a JSON object"}, out);
    return;
  }
  feed_chunk(*chunk, out);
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
    // We ask for one choice; a backend that numbers choices sends ours as 0.
    if (base::get_int(choice, "index").value_or(0) != 0) continue;
    if (const base::Json* delta = base::get_object(choice, "delta")) feed_delta(*delta, out);
    if (auto reason = base::get_string(choice, "finish_reason"); reason && !reason->empty()) {
      finish_reason_ = std::move(*reason);
      complete_parts(out);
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
        reasoning_[reasoning_index_].provider_data = base::Json{{"signature", *signature}};
        any_reasoning_ = true;
      }
    }
  }
  if (auto text = base::get_string(delta, "content"); text && !text->empty()) {
    text_ += *text;
    if (any_reasoning_) other_content_since_reasoning_ = true;
    out.push_back(TextChunk{std::move(*text)});
  }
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

void StreamAssembler::feed_tool_call(const base::Json& call, std::vector<StreamItem>& out) {
  const std::optional<int64_t> wire_index = base::get_int(call, "index");
  std::string id = base::get_string(call, "id").value_or("");
  std::string name;
  std::string arguments;
  if (const base::Json* function = base::get_object(call, "function")) {
    name = base::get_string(*function, "name").value_or("");
    arguments = base::get_string(*function, "arguments").value_or("");
  }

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
  ToolCallChunk chunk{static_cast<uint32_t>(*slot), {}, {}, arguments};
  if (s.id.empty() && !id.empty()) {
    s.id = id;
    chunk.id = std::move(id);
  }
  if (s.name.empty() && !name.empty()) {
    s.name = name;
    chunk.name = std::move(name);
  }
  s.arguments += arguments;
  other_content_since_reasoning_ = any_reasoning_;
  out.push_back(std::move(chunk));
}

void StreamAssembler::complete_parts(std::vector<StreamItem>& out) {
  if (parts_completed_) return;
  parts_completed_ = true;
  for (const auto& [index, slot] : reasoning_) {
    out.push_back(ReasoningBlock{ReasoningPart{slot.text, index, slot.provider_data}});
  }
  for (size_t i = 0; i < calls_.size(); ++i) {
    out.push_back(ToolCallComplete{static_cast<uint32_t>(i), make_tool_call(calls_[i].id, calls_[i].name,
                                                                            calls_[i].arguments)});
  }
}

void StreamAssembler::emit_final(std::vector<StreamItem>& out) {
  FinalResponse final_item;
  for (const auto& [index, slot] : reasoning_) {
    final_item.message.content.push_back(ReasoningPart{slot.text, index, slot.provider_data});
  }
  if (!text_.empty()) final_item.message.content.push_back(TextPart{text_});
  for (const auto& slot : calls_) {
    final_item.message.content.push_back(make_tool_call(slot.id, slot.name, slot.arguments));
  }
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
