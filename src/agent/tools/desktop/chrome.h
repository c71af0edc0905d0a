// The `chrome` tool: the user's own Chrome, driven by the desktop client's
// extension. A call (one action, or a whole stack the extension runs) goes
// to the manager as one client-tool request, is announced as a paused tool
// event, and waits inside the call for the extension's report; the reported
// text is the result, its screenshots moved into tool media.
//
// The tool holds its agent's gate exclusively for the whole wait. A stopped
// run drops the call with its outstanding request. Read-only; on the loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/media_port.h"
#include "base/json.h"
#include "manager/client.h"

namespace agent::tools::desktop {

inline constexpr std::string_view kChromeToolName = "chrome";

struct ChromeStackStepArgs {
  std::string action;
  base::Json args;  // null when absent
  bool operator==(const ChromeStackStepArgs&) const = default;
};

struct ChromeArgs {
  std::optional<std::string> action;
  std::optional<std::vector<ChromeStackStepArgs>> actions;
  base::Json args;   // null when absent
  base::Json extra;  // every other top-level member, in order (an object)

  // The reader's rules: an object, or an array of the first three fields'
  // values; "action" a string and "actions" a list (null is absent); a step
  // an object ({action, args}, nothing else kept) or an array [action,
  // args?]. The schema is chrome_parameters(), not the table's.
  static const Fields<ChromeArgs>& fields();
  static ChromeArgs read(ArgReader& reader) { return fields().read(reader); }
  // "action"?, "args", "actions"?, then the extra members.
  base::Json to_json() const;
};

// The 21 actions the extension understands, in order.
const std::vector<std::string>& chrome_actions();
std::expected<void, ToolError> ensure_known_action(std::string_view action);

struct ChromeDispatch {
  std::string name;  // an action, or "stack"
  base::Json args;   // an object
};
std::expected<ChromeDispatch, ToolError> validate_dispatch(const ChromeArgs& args);

std::string chrome_description();
base::Json chrome_parameters();

// The decision as the call's outcome.
ToolResult map_chrome_outcome(std::string_view action, std::string_view status, std::string_view output,
                              std::string_view error, bool timed_out);
// Takes {"base64" (32 bytes or more), "mimeType"/"mime_type"?} out of one
// object: (base64, MIME type), the object left with "image_attached" true.
std::optional<std::pair<std::string, std::string>> take_image_parts(base::Json& value);
// The summary with its screenshots stored as tool media (a hybrid output),
// or the summary unchanged.
std::string rewrite_chrome_screenshot_result(std::string_view summary, const MediaPort& media);

class ChromeTool final : public TypedTool<ChromeArgs> {
 public:
  ChromeTool(manager::WorkspaceManagerClient client, std::string session_id, std::string message_id, MediaPort media);

  std::string_view name() const override { return kChromeToolName; }
  std::string_view description() const override { return description_; }
  bool parallel_safe() const override { return false; }
  llm::SharedSchema shared_schema() const override { return llm::make_schema(chrome_parameters()); }
  runtime::Task<ToolResult> call(ChromeArgs args, llm::ToolCallContext context) override;

 private:
  manager::WorkspaceManagerClient client_;
  std::string session_id_;
  std::string message_id_;
  MediaPort media_;
  std::string description_;
};

}  // namespace agent::tools::desktop
