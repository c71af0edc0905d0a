// One call of a tool through its gate, the way the agent loop makes it: the
// joined text the model would see and whether it is an error. For the tool
// family tests; runs the call on a loop of its own (runtime::testing::run).
#pragma once

#include <memory>
#include <string>

#include "agent/tools/frame/gate.h"
#include "runtime/testing.h"

namespace test_support {

struct Outcome {
  std::string text;
  bool error = false;
};

inline Outcome call_tool(const std::shared_ptr<agent::tools::AgentTool>& tool, const std::string& arguments,
                         const agent::tools::ToolGate& gate = agent::tools::ToolGate()) {
  agent::tools::Gated gated(tool, gate);
  llm::ToolOutput out = runtime::testing::run([&]() { return gated.call(arguments, {"call_1"}); });
  return {out.joined_text(), out.is_error};
}

}  // namespace test_support
