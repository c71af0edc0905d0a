// The `computer` tool: one desktop action, or an ordered stack of up to 20,
// on the computer-use host. Every call first passes the approval stage (the
// host's policy, the built-in refusals and the user's decision through
// ComputerAppGate); each step then runs through the host call pipeline with
// the proof it gave, the window settles between the steps of a stack, and
// images are stripped for models that take none.
//
// Lives on the loop; its calls share the pipeline and the run's gate.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/tools/desktop/computer_gate.h"
#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/gate.h"
#include "agent/tools/frame/media_port.h"
#include "base/json.h"
#include "computer_use/app_approval.h"
#include "computer_use/call_pipeline.h"
#include "manager/client.h"

namespace agent::tools::desktop {

// The argument list of one host tool for the description, or none when its
// schema has no properties object.
std::optional<std::string> arg_signature(const base::Json& input_schema);

// The arguments get_window_state is sent with for a model without images.
base::Json apply_non_vision_computer_args(std::string_view action, base::Json arguments);

class ComputerDispatchTool {
 public:
  ComputerDispatchTool(std::shared_ptr<computer_use::ComputerCallPipeline> pipeline, bool vision,
                       std::vector<std::string> actions, std::map<std::string, std::string> signatures,
                       MediaPort media);

  const std::vector<std::string>& actions() const { return actions_; }
  std::string description() const;
  std::string args_description() const;
  base::Json parameters() const;

  // One call with the model's arguments as compact JSON text.
  runtime::Task<ToolResult> call(std::string arguments_text) const;
  // One step the approval stage let through.
  runtime::Task<ToolResult> execute_step(std::string action, base::Json arguments,
                                         const computer_use::ApprovedSteps& proof) const;

  DynamicTool into_dynamic() &&;

 private:
  std::shared_ptr<computer_use::ComputerCallPipeline> pipeline_;
  bool vision_;
  std::vector<std::string> actions_;
  std::map<std::string, std::string> signatures_;
  MediaPort media_;
};

}  // namespace agent::tools::desktop
