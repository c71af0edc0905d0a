// Turns the data payloads of a streamed chat-completions reply into stream
// items, and assembles the reply's message, tool calls and usage on the way.
// Chunks are read with simdjson straight into the fields below; a chunk the
// fast path does not take (an error, or anything simdjson refuses: not JSON,
// integers beyond 64 bits, deep nesting) goes through the general reader
// (nlohmann), whose result the fast path matches item for item.
//
// Driven by the completion stream (and the benchmark) with one payload at a
// time. Plain value, no I/O, not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "llm/stream_item.h"

namespace simdjson::dom {
class object;
}

namespace llm {

class StreamAssembler {
 public:
  StreamAssembler() = default;
  // An assembler that reads every chunk with the general reader: the
  // reference that the fast path must match item for item.
  static StreamAssembler general_reader_only() {
    StreamAssembler a;
    a.fast_reader_ = false;
    return a;
  }

  // One `data:` payload: a JSON chunk, or "[DONE]". Appends the items it
  // yields to `out`. After a final or error item nothing more is yielded.
  void feed(std::string_view data, std::vector<StreamItem>& out);
  // The same for a payload whose capacity leaves room past its end (an SSE
  // event's data): it is read in place, without a copy.
  void feed_in_place(const std::string& data, std::vector<StreamItem>& out);

  // The body ended. Yields the final item when the reply was complete (a
  // "[DONE]" or a finish reason was seen), else an error item.
  void finish(std::vector<StreamItem>& out);

  bool ended() const { return ended_; }

 private:
  struct ToolCallSlot {
    std::string id;
    std::string name;
    std::string arguments;
  };
  struct ReasoningSlot {
    std::string text;
    base::Json provider_data;
  };

  // The fast path: false when the chunk needs the general reader below
  // (it is not JSON, not an object, or carries an error).
  bool feed_fast(std::string_view data, bool padded, std::vector<StreamItem>& out);
  void feed_fast_delta(const simdjson::dom::object& delta, std::vector<StreamItem>& out);
  void feed_payload(std::string_view data, bool padded, std::vector<StreamItem>& out);
  void feed_chunk(const base::Json& chunk, std::vector<StreamItem>& out);
  void feed_delta(const base::Json& delta, std::vector<StreamItem>& out);
  void feed_tool_call(const base::Json& call, std::vector<StreamItem>& out);
  void add_text(std::string_view text, std::vector<StreamItem>& out);
  void add_signature(std::string signature);
  void add_tool_call(std::optional<int64_t> wire_index, std::string_view id, std::string_view name,
                     std::string_view arguments, std::vector<StreamItem>& out);
  void add_finish_reason(std::string reason, std::vector<StreamItem>& out);
  void add_reasoning(std::string_view text, std::vector<StreamItem>& out);
  void complete_parts(std::vector<StreamItem>& out);
  void emit_final(std::vector<StreamItem>& out);
  void fail(CompletionError error, std::vector<StreamItem>& out);

  std::string text_;
  std::vector<ToolCallSlot> calls_;
  // The calls as complete_parts made them (their arguments parsed once), for
  // the final item.
  std::vector<ToolCallPart> completed_calls_;
  std::map<int64_t, size_t> slot_of_wire_index_;
  std::map<uint32_t, ReasoningSlot> reasoning_;
  uint32_t reasoning_index_ = 0;
  bool other_content_since_reasoning_ = false;
  bool any_reasoning_ = false;
  Usage usage_;
  std::string model_;
  std::string finish_reason_;
  bool parts_completed_ = false;
  bool ended_ = false;
  bool fast_reader_ = true;
};

// Reads an OpenAI-style usage object, with the cache fields LiteLLM passes
// through from Anthropic.
Usage usage_from_json(const base::Json& usage);

}  // namespace llm
