/*
 * Puts one shared call pipeline behind the desktop tools' host interface. The factory discovers a
 * transport, joins it with the approval gate into a pipeline and gives that to the adapter.
 * Listing tools goes out through the pipeline, while the version, the action names and the allow
 * check are answered from the catalog module. A dispatcher made here works over the same pipeline
 * as the listing.
 */
#include "agent/build/computer_host.h"

#include <utility>

#include "agent/tools/desktop/computer.h"
#include "computer_use/call_pipeline.h"
#include "computer_use/host_connection.h"
#include "mcp/desktop_catalogs.h"

namespace agent::build {
namespace {

class PipelineComputerHost final : public tools::desktop::ComputerHost {
 public:
  PipelineComputerHost(std::shared_ptr<computer_use::ComputerCallPipeline> pipeline, tools::MediaPort media)
      : pipeline_(std::move(pipeline)), media_(std::move(media)) {}

  runtime::Task<base::Result<std::vector<tools::desktop::ListedTool>>> list_tools() override {
    auto listing = pipeline_->list_tools();
    base::Result<std::vector<mcp::McpToolInfo>> listed = co_await std::move(listing);
    // A failed listing is handed on as its error, so the caller can tell it from a host that lists
    // no tools.
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    std::vector<tools::desktop::ListedTool> tools;
    for (const mcp::McpToolInfo& info : *listed) {
      tools.push_back(tools::desktop::ListedTool{info.name, tools::desktop::arg_signature(info.input_schema)});
    }
    co_return tools;
  }

  std::string allowlist_version() const override { return mcp::computer_catalog::catalog_version(); }

  std::vector<std::string> catalog_actions() const override {
    std::vector<std::string> names;
    for (const auto& tool : mcp::computer_catalog::load().tools) names.push_back(tool.name);
    return names;
  }

  bool is_allowed(const std::string& action) const override { return mcp::computer_catalog::is_allowed(action); }

  tools::DynamicTool dispatcher(bool vision, std::vector<std::string> actions,
                                std::map<std::string, std::string> signatures) override {
    // The pipeline and the media port are passed without a move because the host still needs them
    // for a later listing or another dispatcher; the actions and signatures belong to this call
    // and are given away.
    tools::desktop::ComputerDispatchTool tool(pipeline_, vision, std::move(actions), std::move(signatures), media_);
    return std::move(tool).into_dynamic();
  }

 private:
  std::shared_ptr<computer_use::ComputerCallPipeline> pipeline_;
  tools::MediaPort media_;
};

}  // namespace

std::shared_ptr<tools::desktop::ComputerHost> computer_host(std::shared_ptr<computer_use::AppApprover> gate,
                                                            tools::MediaPort media) {
  auto pipeline =
      computer_use::ComputerCallPipeline::make(computer_use::ComputerHttpMcpTransport::discover(), std::move(gate));
  return std::make_shared<PipelineComputerHost>(std::move(pipeline), std::move(media));
}

}  // namespace agent::build
