// Run hooks: the points where the agent loop lets the program watch and shape
// a run (rewrite a model request, skip or rewrite a tool call, replace a
// result, retry a turn, remap an invalid call), and the per-run scratchpad
// the hooks of one run share.
//
// The loop calls, in stack order, only the hooks whose observes() accepts the
// event's kind; an item passes the hooks in order, each seeing what the one
// before left. Hooks live on the loop; callbacks are awaited one at a time.
// Every callback has a neutral default, so a hook overrides what it needs.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "llm/completion_model.h"
#include "llm/request.h"
#include "llm/tool.h"
#include "runtime/task.h"

namespace llm {

// The event kinds hooks subscribe to (numbering as the loop reports them).
enum class HookEventKind : uint8_t {
  InvalidToolCall = 3,
  ModelTurnFinished = 4,
  TextDelta = 5,
  ReasoningDelta = 6,
  ToolCallDelta = 7,
  ModelRequest = 8,  // a model request's dispatch and its outcome
  ToolCall = 9,      // a tool call's dispatch and its outcome
};

// Holds at most one value per type for one run; starts empty for each run.
class Scratchpad {
 public:
  template <class T>
  T* get() {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  void insert(T value) {
    values_.insert_or_assign(std::type_index(typeid(T)), std::any(std::move(value)));
  }

 private:
  std::unordered_map<std::type_index, std::any> values_;
};

struct RunContext {
  Scratchpad& scratchpad;
};

// --- model requests ---

struct ModelRequestDispatch {
  const CompletionRequest& request;
  uint64_t turn = 0;  // the model turn the request belongs to: 1 for the run's first request
};

// nullopt: send the request as it stands.
using ModelRequestAnswer = std::optional<CompletionRequest>;

struct ModelRequestOutcome {
  const CompletionRequest& request;  // as sent
  uint64_t turn = 0;
  // The reply, or the failure of the request.
  const CompletionResult& result;
};

// --- tool calls ---

struct ToolCallDispatch {
  std::string call_id;
  std::string name;
  // JSON text, as the hooks before this one left it; never nested deeper
  // than kMaxArgumentNesting. Shared with the call: copy it freely.
  SharedText arguments;
};

struct ToolCallAnswer {
  enum class Kind { Continue, RewriteArguments, Skip };
  Kind kind = Kind::Continue;
  // RewriteArguments: the new argument text. Skip: the result the model sees.
  std::string text;

  static ToolCallAnswer go_on() { return {}; }
  static ToolCallAnswer rewrite(std::string arguments) { return {Kind::RewriteArguments, std::move(arguments)}; }
  static ToolCallAnswer skip(std::string result) { return {Kind::Skip, std::move(result)}; }
};

struct ToolCallOutcome {
  const ToolCallDispatch& call;  // as run
  const ToolOutput& output;      // as the hooks before this one left it
};

// nullopt: keep the output. A replacement keeps the output's class.
using ToolOutcomeAnswer = std::optional<std::vector<ToolResultContent>>;

// --- invalid calls and finished turns ---

struct InvalidToolCall {
  enum class Reason { UnknownTool, NotAllowedByToolChoice, UnparsableArguments, ArgumentsTooDeep };
  std::string call_id;
  std::string name;
  SharedText arguments;  // as the model sent them (possibly not JSON, or nested too deep)
  Reason reason = Reason::UnknownTool;
  std::vector<std::string> tool_names;  // the tools of the run, in order
};

struct InvalidToolCallAnswer {
  enum class Kind { NotHandled, RunAs, Answer };
  Kind kind = Kind::NotHandled;
  std::string text;  // RunAs: the existing tool name; Answer: the result text
};

struct ModelTurnFinished {
  uint64_t turn = 0;
  std::string text;
  std::vector<ToolCallPart> tool_calls;
};

struct ModelTurnAnswer {
  enum class Kind { Accept, Retry, RetryWithMessage };
  Kind kind = Kind::Accept;
  std::string message;  // RetryWithMessage: the user message added first
};

class RunHook {
 public:
  virtual ~RunHook() = default;

  virtual bool observes(HookEventKind kind) const = 0;

  virtual runtime::Task<void> on_run_start(RunContext&) { co_return; }
  virtual runtime::Task<void> on_run_settled(RunContext&) { co_return; }
  virtual runtime::Task<InvalidToolCallAnswer> on_invalid_tool_call(RunContext&, const InvalidToolCall&) {
    co_return InvalidToolCallAnswer{};
  }
  virtual runtime::Task<ModelRequestAnswer> on_model_request(RunContext&, const ModelRequestDispatch&) {
    co_return std::nullopt;
  }
  virtual runtime::Task<void> on_model_request_outcome(RunContext&, const ModelRequestOutcome&) { co_return; }
  virtual runtime::Task<ToolCallAnswer> on_tool_call(RunContext&, const ToolCallDispatch&) {
    co_return ToolCallAnswer{};
  }
  virtual runtime::Task<ToolOutcomeAnswer> on_tool_outcome(RunContext&, const ToolCallOutcome&) {
    co_return std::nullopt;
  }
  virtual runtime::Task<ModelTurnAnswer> on_model_turn_finished(RunContext&, const ModelTurnFinished&) {
    co_return ModelTurnAnswer{};
  }
  // Deltas: watching only.
  virtual void on_text_delta(RunContext&, std::string_view) {}
  virtual void on_reasoning_delta(RunContext&, std::string_view) {}
  virtual void on_tool_call_delta(RunContext&, const ToolCallChunk&) {}
};

using RunHookPtr = std::shared_ptr<RunHook>;

}  // namespace llm
