// A test host of the end-to-end suite: the agent process exactly as shipped,
// whose runs also offer one test-only tool, "await_decision", that pauses the
// run the way a question card does: it writes the session's pause checkpoint
// for its call and returns the pause marker with the call's id. Built only
// with the tests; the shipped executable has no such tool.
#include <memory>
#include <string>
#include <utility>

#include "agent/checkpoint.h"
#include "llm/tool.h"
#include "main/process_main.h"
#include "project_fs/workspace_root.h"
#include "runner/agent_runner.h"
#include "runtime/blocking.h"

namespace {

class AwaitDecisionTool final : public llm::Tool {
 public:
  AwaitDecisionTool(std::string session_id, std::string assistant_id, std::string message_id)
      : definition_("await_decision", "Waits for the user's decision.",
                    base::Json::parse(R"({"type":"object","properties":{"question":{"type":"string"}}})")),
        session_id_(std::move(session_id)),
        assistant_id_(std::move(assistant_id)),
        message_id_(std::move(message_id)) {}

  const llm::ToolDefinition& definition() const override { return definition_; }
  bool parallel_safe() const override { return false; }

  runtime::Task<llm::ToolOutput> call(std::string, llm::ToolCallContext context) override {
    agent::checkpoint::PauseCheckpoint checkpoint;
    checkpoint.session_id = session_id_;
    checkpoint.assistant_message_id = assistant_id_;
    checkpoint.user_message_id = message_id_;
    checkpoint.tool_call_id = context.call_id;
    checkpoint.kind = "ask";
    auto write = [checkpoint = std::move(checkpoint)] {
      return agent::checkpoint::write_checkpoint_at(project_fs::default_workspace_root(), checkpoint);
    };
    auto written = co_await runtime::on_blocking_pool(std::move(write));
    if (!written) co_return llm::ToolOutput::error("await_decision: " + written.error().to_string());
    co_return llm::ToolOutput::paused(std::string(llm::kPauseMarker) + context.call_id);
  }

 private:
  llm::ToolDefinition definition_;
  std::string session_id_;
  std::string assistant_id_;
  std::string message_id_;
};

void add_await_decision(runner::AgentRunner& runner) {
  runner.set_run_starter([start_run = runner::stream_run_starter(runner.client())](runner::RunStart start) {
    start.agent.tools.push_back(
        std::make_shared<AwaitDecisionTool>(start.session_id, start.assistant_id, start.message_id));
    return start_run(std::move(start));
  });
}

}  // namespace

int main() { return stdin_agent::run_agent_process(add_await_decision); }
