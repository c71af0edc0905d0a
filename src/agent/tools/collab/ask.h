// ask: the model puts one or more clarifying questions to the user in one
// pause. The questions are checked, sent as one AskUser request and the
// call ends by the card-and-pause protocol: the answer, a denial, or the
// pause. Holds the gate exclusively; keeps no state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "agent/tools/collab/register.h"
#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/card_pause.h"

namespace agent::tools::collab {

struct AskQuestionArgs {
  std::string question;
  std::string kind;
  std::vector<std::string> options;
  bool allow_custom = false;
  static const Fields<AskQuestionArgs>& fields();
};

struct AskArgs {
  std::vector<AskQuestionArgs> questions;
  static const Fields<AskArgs>& fields();
};

// The questions with `question` and `kind` trimmed, or the first failure.
std::expected<std::vector<AskQuestionArgs>, ToolError> validate_ask_args(std::vector<AskQuestionArgs> questions,
                                                                         uint32_t max_questions);

class AskTool final : public TypedTool<AskArgs> {
 public:
  AskTool(CardRun run, uint32_t max_questions) : run_(std::move(run)), max_questions_(max_questions) {}

  std::string_view name() const override { return "ask"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return false; }
  // The table's schema with this run's question limit.
  llm::SharedSchema shared_schema() const override;
  runtime::Task<ToolResult> call(AskArgs args, llm::ToolCallContext context) override;

 private:
  CardRun run_;
  uint32_t max_questions_;
};

}  // namespace agent::tools::collab
