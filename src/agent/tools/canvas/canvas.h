// canvas: the agent's way to build canvases (interactive mini-apps the
// manager compiles, stores and shows in a side panel). Source never travels
// in the arguments: the model writes a scratch draft with the file tools and
// the tool moves it between the draft and the manager (canvas_workspace.h).
// Actions: get, list, probe (reads) and create, update (SaveCanvas). No state
// between calls; lives on the loop, the draft's file work on the pool.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "manager/client.h"
#include "skills/skill.h"

namespace agent::tools::canvas {

struct CanvasArgs {
  std::string action;
  std::optional<std::string> canvas_id;  // "artifact_id" reads into it too
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<base::Json> files;
  std::optional<std::string> source_dir;
  std::optional<std::vector<std::string>> delete_files;
  std::optional<std::string> entry;
  std::optional<base::Json> manifest;
  std::optional<std::string> change_summary;
  std::optional<std::string> visibility;
  std::optional<int32_t> base_version;
  std::optional<std::string> provider;
  std::optional<std::string> tool;
  std::optional<base::Json> arguments;
  // The sixteen fields in this order, also as an array of exactly sixteen
  // values; `files` and `delete_files` are read but not offered.
  static const Fields<CanvasArgs>& fields();
};

// Unicode white space trimmed; empty when absent.
std::string trimmed(const std::optional<std::string>& text);
// Trimmed, leading "./" pairs and trailing "/" removed.
std::string normalize_source_dir(std::string_view text);
std::string truncate_chars(std::string_view text, size_t max_chars);
std::string format_mcp_tools(const std::vector<proto::McpToolInfo>& tools);
std::string format_save_result(std::string_view action, const proto::CanvasToolResult& result);
std::expected<std::string, ToolError> manifest_json(const std::optional<base::Json>& manifest);
// Logs the failed call and maps it to the sentence the model sees.
ToolError service_error(std::string_view action, const base::Error& error);
ToolError probe_error(const base::Error& error);

struct CanvasContext {
  std::filesystem::path root;
  manager::WorkspaceManagerClient client;
  std::string user_id;
  std::optional<std::string> project_id;
  std::string session_id;
};

class CanvasTool final : public TypedTool<CanvasArgs> {
 public:
  explicit CanvasTool(CanvasContext context) : c_(std::move(context)) {}
  std::string_view name() const override { return "canvas"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return false; }
  runtime::Task<ToolResult> call(CanvasArgs args, llm::ToolCallContext context) override;

 private:
  runtime::Task<ToolResult> get(CanvasArgs args);
  runtime::Task<ToolResult> list();
  runtime::Task<ToolResult> probe(CanvasArgs args);
  runtime::Task<ToolResult> save(CanvasArgs args, std::string action, bool update);

  CanvasContext c_;
};

std::shared_ptr<AgentTool> make_canvas(CanvasContext context);

// The embedded skill "__internal_canvas" (path internal://canvas), added to
// the program's embedded skills on first use; a fresh copy each call.
::skills::Skill canvas_skill();

}  // namespace agent::tools::canvas
