// The `browser` tool: the in-app browser host's tools as the actions of one
// model tool. A call runs one `action` or a stack of `actions`; each step is
// checked, file uploads are confined to the run's project directory, and
// the step goes to the host tool of the same name through the MCP client.
//
// The tool is read-only after construction and may run beside other calls
// of its agent (the host serves overlapping requests; nothing here relies on
// their order). Lives on the loop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/media_port.h"
#include "base/json.h"
#include "mcp/transport.h"

namespace agent::tools::desktop {

inline constexpr std::string_view kBrowserToolName = "browser";

struct BrowserAction {
  std::string_view name;
  std::string_view host_tool;
  bool vision_only = false;
};

// The table's rows, without the vision-only ones when `vision` is false.
std::vector<BrowserAction> available_browser_actions(bool vision);
std::vector<std::string> browser_action_names(bool vision);
// The host tool of the trimmed action when it is offered, exact and case-sensitive.
std::optional<std::string> resolve_host_tool(std::string_view action, bool vision);

// The check of the eight actions with a rule, or none when the arguments pass.
std::optional<std::string> validate_browser_args(std::string_view action, const base::Json& args);

// The file_upload arguments with every path resolved beneath `upload_root`:
// `path` must be a string and `paths` an array of strings; each path must
// name a regular file inside the root that no link leads out of. The
// arguments sent carry the resolved files as "paths" (`path` first) beside
// the other members. Blocking (a few stat and open calls).
std::expected<base::Json, std::string> scope_upload_paths(const std::optional<std::filesystem::path>& upload_root,
                                                          const base::Json& args);

std::string browser_description();
base::Json browser_parameters(const std::vector<std::string>& actions);

class BrowserTool final : public AgentTool {
 public:
  BrowserTool(::mcp::SharedTransport transport, bool vision, std::optional<std::filesystem::path> upload_root,
              MediaPort media);

  std::string_view name() const override { return kBrowserToolName; }
  std::string_view description() const override { return description_; }
  bool parallel_safe() const override { return true; }
  base::Json parameters() const override { return browser_parameters(actions_); }
  // The arguments go on whole: parse_dispatch_value reads them.
  std::expected<std::any, std::string> read_record(const base::Json& arguments) const override;
  runtime::Task<ToolResult> call_record(std::any record, llm::ToolCallContext context) override;

  runtime::Task<ToolResult> call(base::Json arguments);
  // One action on the host.
  runtime::Task<ToolResult> execute_step(std::string action, base::Json args);

 private:
  ::mcp::SharedTransport transport_;
  bool vision_;
  std::optional<std::filesystem::path> upload_root_;
  MediaPort media_;
  std::vector<std::string> actions_;
  std::string description_;
};

}  // namespace agent::tools::desktop
