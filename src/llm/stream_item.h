// What a streamed completion yields, item by item, and how a failed
// completion is reported.
//
// Plain values; safe to copy and hand across threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"
#include "llm/message.h"

namespace llm {

// Token counts of one completion; 0 where the provider reported none.
struct Usage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cached_input_tokens = 0;
  uint64_t cache_write_tokens = 0;
  uint64_t reasoning_tokens = 0;
  bool operator==(const Usage&) const = default;
};

// A failed completion. `message` is the whole text (what failed, the HTTP
// status when there was one, the start of the body); it never holds the
// Authorization header or the model key.
struct CompletionError {
  int status = 0;    // the HTTP status; 0 without a response or in-stream
  std::string body;  // the response body or the in-stream error object
  std::string message;
  // The generation of the model key the request carried, when the client
  // knew it: a rejection is reported against that key, not a newer one.
  std::optional<uint64_t> key_generation;

  base::Error error() const { return base::Error(message); }
};

struct TextChunk {
  std::string text;
};

struct ReasoningChunk {
  std::string text;
  uint32_t index = 0;  // the reasoning block it belongs to
};

// A whole reasoning block, sent once the reply is complete (also when its
// chunks were streamed before).
struct ReasoningBlock {
  ReasoningPart reasoning;
};

// A fragment of a tool call. `id` and `name` are set in the chunk where the
// call first shows them and empty otherwise.
struct ToolCallChunk {
  uint32_t index = 0;  // the call's place among the reply's tool calls
  std::string id;
  std::string name;
  std::string arguments;
};

// A tool call assembled from its chunks, sent once the reply is complete.
struct ToolCallComplete {
  uint32_t index = 0;
  ToolCallPart call;
};

// The last item of a successful stream.
struct FinalResponse {
  AssistantMessage message;
  Usage usage;
  std::string model;  // the model name the provider reported
  std::string finish_reason;
};

using StreamItem = std::variant<TextChunk, ReasoningChunk, ReasoningBlock, ToolCallChunk, ToolCallComplete,
                                FinalResponse, CompletionError>;

}  // namespace llm
