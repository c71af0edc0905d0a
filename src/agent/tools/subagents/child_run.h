// The child run of one sub-agent, as the dispatch_subagents tool sees it:
// what the tool hands over (the kind, the task, the limits, the batch's stop
// mark) and the SubagentResult it gets back. The runner implements ChildRuns
// with the parent run's context bound in; the tool never sees the runner.
//
// Lives on the loop. A ChildRuns is shared by the tool and every child task of
// its batches; run() never fails: every outcome is a SubagentResult.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/tools/subagents/specs.h"
#include "runtime/task.h"

namespace agent::tools::subagents {

// Set when the batch's call has ended (the parent run was stopped or the call
// dropped): a child that has not started must not start any more.
struct BatchStop {
  bool stopped = false;
};

struct ChildRun {
  const SubagentSpec* spec = nullptr;  // a row of subagent_specs()
  std::string title;                   // trimmed; may be empty
  std::string prompt;                  // as the model wrote it
  uint64_t max_turns = 0;
  uint64_t wall_clock_secs = 0;
  std::shared_ptr<const BatchStop> stop;
};

struct SubagentResult {
  std::string name;
  std::string title;
  std::string session_id;
  std::string assistant_message_id;
  std::string status;  // "done", "paused", "error" or "timeout"
  std::string result;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
};

class ChildRuns {
 public:
  virtual ~ChildRuns() = default;
  // One child, from its session to its result; the working-tree lock (for
  // writer kinds) is the caller's and is held around this call.
  virtual runtime::Task<SubagentResult> run(ChildRun child) = 0;
};

// The compact JSON object: name, title (left out when empty), session_id,
// assistant_message_id (left out when empty), status, result, input_tokens,
// output_tokens.
std::string result_json(const SubagentResult& result);

}  // namespace agent::tools::subagents
