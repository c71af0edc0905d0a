// The context budget of the model-facing messages: token and byte estimates,
// and the clear pass that replaces old results of read-only tools by a
// one-line placeholder once a history passes 60 % of the context window,
// until it is back at 40 %. Cleared call ids are kept by the caller so a
// result once cleared stays cleared in every later request (the endpoint's
// prompt cache relies on a stable request start).
//
// Functions run on the caller's task. A caller holding a shared cleared set
// (llm::ClearedToolCalls::with) holds its lock for the whole clear pass.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/message.h"

namespace llm {
class ClearedToolCalls;
}
namespace session {
class Session;
}

namespace agent::history {

using ClearedSet = std::set<std::string, std::less<>>;

inline constexpr uint64_t kImageTokens = 1500;
inline constexpr uint64_t kMessageTokens = 4;
inline constexpr size_t kNewestKept = 8;
inline constexpr std::string_view kClearedPrefix = "[tool result cleared to save context";

struct ClearBudget {
  uint64_t context_window = 0;
  uint64_t overhead = 0;  // the tokens the request holds besides the messages
};

// o200k_base count; 0 for an empty text. Counts of long texts are kept in a
// process-wide memo (safe from any thread), since every request of a run
// estimates the same tool results again.
uint64_t text_tokens(std::string_view text);
// Empties the memo (benchmarks that time cold counts).
void clear_token_memo();
uint64_t tool_result_tokens(const std::vector<llm::ToolResultContent>& content);
uint64_t estimate_message_tokens(const llm::Message& message);
uint64_t estimate_messages_tokens(const std::vector<llm::Message>& messages);

// The length of llm::to_json(messages) written compactly, counted without
// building the text.
base::Result<uint64_t> serialized_len(const std::vector<llm::Message>& messages);

// Bytes of the messages plus the overhead text above 60 % of the window.
bool may_reach_clear_trigger(const std::vector<llm::Message>& messages, std::string_view overhead_text,
                             uint64_t context_window);

// Whether messages plus overhead hold more than `limit` tokens; decided on
// the byte length alone when that is within the limit.
bool request_exceeds(const std::vector<llm::Message>& messages, std::string_view overhead_text, uint64_t limit);

// Re-applies the recorded clearings and, with a budget over 60 %, clears the
// oldest eligible results until 40 % (when that saves at least 10 %); the
// newly cleared ids join `cleared`. Without a budget only recorded clearings
// are re-applied.
void clear_pass(std::vector<llm::Message>& messages, ClearedSet& cleared, std::optional<ClearBudget> budget);
// The same over the run's request-wide set, which takes its own lock per look-up.
void clear_pass(std::vector<llm::Message>& messages, const llm::ClearedToolCalls& cleared,
                std::optional<ClearBudget> budget);

// The clear pass of one live request, skipped on the byte pre-check while
// nothing was cleared before.
void clear_request_tool_results(std::vector<llm::Message>& messages, std::string_view overhead_text,
                                uint64_t context_window, ClearedSet& cleared);
void clear_request_tool_results(std::vector<llm::Message>& messages, std::string_view overhead_text,
                                uint64_t context_window, const llm::ClearedToolCalls& cleared);

// The tokens a request holds beyond the estimate of its messages (the system
// text, tool definitions, tokenizer differences), from the provider's count
// of the last request; none when that count is 0. `messages` is the run's
// history ending with the final reply, which the last request did not hold.
std::optional<uint64_t> measured_overhead_tokens(uint64_t measured_input_tokens,
                                                 const std::vector<llm::Message>& messages, const ClearedSet& cleared);

// The session's summary tokens: the latest compaction summary's count, 0
// without one.
uint64_t summary_token_count(const session::Session& session);

// Summary tokens plus the estimate of `messages` after a clear pass over a
// copy with a copy of the session's cleared set (which stays unchanged).
uint64_t estimate_transcript_tokens(const session::Session& session, const std::vector<llm::Message>& messages);

}  // namespace agent::history
