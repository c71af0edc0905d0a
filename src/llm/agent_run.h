// The agent loop: one multi-turn run of an AgentSpec, pulled item by item.
// Each turn sends a request (after the request hooks), streams the reply,
// runs the reply's tool calls through the tool server (parallel-safe calls
// of one turn together, the others alone, results in call order) and sends
// the results back, until a reply without tool calls, the turn limit, an
// error or the consumer's abort.
//
// Lives on the loop; not thread-safe. The run works only while the consumer
// waits in ready()/next(); between two pulls it stands still at the item it
// handed out, so a consumer that stops pulling (a paused call) stops the
// run. Dropping the AgentRun aborts the run at once, the model stream and
// any tool in flight included.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/agent_spec.h"
#include "llm/message.h"
#include "llm/stream_item.h"
#include "llm/tool.h"
#include "runtime/task.h"

namespace llm {

// --- what a run yields ---

struct RunTextChunk {
  std::string text;
};

struct RunReasoningChunk {
  std::string text;
  uint32_t index = 0;
};

// A whole reasoning block of a finished reply (also when its chunks came
// before).
struct RunReasoningBlock {
  std::string text;
  uint32_t index = 0;
};

// A tool call of the model's reply, as the model sent it.
struct RunToolCall {
  ToolCallPart call;
};

// A tool call about to run, with the arguments the hooks left.
struct RunToolCallNotice {
  ToolCallPart call;
};

// The outcome of one call, as the model will see it.
struct RunToolResult {
  std::string call_id;
  ToolOutput output;
};

// One model request has its reply.
struct RunModelCallFinished {
  uint64_t turn = 0;
  Usage usage;  // of this call alone; input_tokens 0 when not reported
  std::string model;
};

// A hook rejected the finished turn; the turn is asked again.
struct RunTurnRetried {
  uint64_t turn = 0;
};

// The last item of a run that ended with an answer.
struct RunFinalResponse {
  std::string text;
  Usage usage;  // summed over every model call of the run
  // The prompt and every message the run added after it, in order.
  std::vector<Message> new_messages;
};

// The last item of a failed run.
struct RunError {
  std::string message;
  int status = 0;  // the HTTP status of a failed model request, else 0
  // The generation of the model key the failed request carried, when known.
  std::optional<uint64_t> key_generation;
};

using RunItem = std::variant<RunTextChunk, RunReasoningChunk, RunReasoningBlock, RunToolCall, RunToolCallNotice,
                             RunToolResult, RunModelCallFinished, RunTurnRetried, RunFinalResponse, RunError>;

// The text of the error item when a run wants more model turns than its limit.
std::string turn_limit_message(uint64_t limit);

class AgentRun {
 public:
  // Starts nothing yet: the first ready()/next() starts the run on the
  // caller's executor. The request history is `history` followed by
  // `prompt`.
  AgentRun(AgentSpec spec, Message prompt, std::vector<Message> history);
  ~AgentRun();
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  // Returns when next() would return at once: an item is waiting or the run
  // has ended. Takes nothing, so it may be raced and cancelled freely.
  runtime::Task<void> ready();
  // The waiting item, or nullopt once the run has ended (after its
  // RunFinalResponse or RunError, or an escaped fault). Call after ready().
  std::optional<RunItem> take();
  // ready() then take().
  runtime::Task<std::optional<RunItem>> next();

  // Lets the run go on (started on `ex` if it was not) and answers whether
  // take() has something now, without waiting.
  bool poll(const runtime::Executor& ex);

  struct Channel;

 private:
  void start(const runtime::Executor& ex);

  std::shared_ptr<Channel> channel_;
};

}  // namespace llm
