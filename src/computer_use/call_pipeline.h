// ComputerCallPipeline: the one road by which anything acts on the desktop.
// It is what the MCP client's computer variant holds: every host tool call,
// from the computer tool or any other caller of the transport, runs its
// fixed stages (name check, the local wait, argument shaping, the driver
// session, the effect baseline, the host call, the click ladder, the shaping
// of the result). A step that addresses an application runs only with an
// ApprovedSteps proof covering it; the transport's plain call_tool first
// runs the approval stage itself with the run's approver.
//
// Lives on the loop; not thread-safe. Calls may overlap; the host tables are
// touched only between suspensions.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "computer_use/app_approval.h"
#include "computer_use/records.h"
#include "mcp/transport.h"
#include "runtime/task.h"

namespace computer_use {

class ComputerHttpMcpTransport;

class ComputerCallPipeline final : public mcp::ComputerHttpMcpTransport,
                                   public std::enable_shared_from_this<ComputerCallPipeline> {
 public:
  // `approver` is the run's (may be null: app-targeting steps are then refused).
  static std::shared_ptr<ComputerCallPipeline> make(std::shared_ptr<computer_use::ComputerHttpMcpTransport> host,
                                                    std::shared_ptr<AppApprover> approver);

  // The allow-listed host tools under their model-facing names, their
  // schemas steered towards element tokens, and the agent-local wait.
  runtime::Task<base::Result<std::vector<mcp::McpToolInfo>>> list_tools() override;
  // One call from a caller that did not approve it: the approval stage for
  // this one step, then the pipeline.
  runtime::Task<base::Result<mcp::ToolCallResult>> call_tool(std::string name, base::Json arguments,
                                                             mcp::ContentRenderer render) override;
  // The stability wait after a mutating step of a stack; never fails.
  runtime::Task<void> settle_after_step(std::string action, base::Json arguments) override;

  // The pipeline for a step the approval stage let through. A step whose
  // app is not covered by `proof` is refused before any host contact.
  runtime::Task<base::Result<mcp::ToolCallResult>> call_approved(std::string name, base::Json arguments,
                                                                 mcp::ContentRenderer render,
                                                                 const ApprovedSteps& proof);

  // The approval stage over this pipeline and the run's approver.
  runtime::Task<ApprovalOutcome> approve(std::vector<PlannedStep> steps, bool stack, std::string tool_arguments);

  // One "tools/call" on the host: its JSON-RPC result, unexamined.
  runtime::Task<base::Result<base::Json>> attempt_call(std::string name, base::Json arguments);
  // The host's running applications, reusing a list read at most `max_age` ago.
  runtime::Task<base::Result<std::vector<AppRow>>> app_rows(base::Nanos max_age);

  computer_use::ComputerHttpMcpTransport& host() { return *host_; }
  const std::shared_ptr<computer_use::ComputerHttpMcpTransport>& host_handle() const { return host_; }

 private:
  ComputerCallPipeline(std::shared_ptr<computer_use::ComputerHttpMcpTransport> host,
                       std::shared_ptr<AppApprover> approver)
      : host_(std::move(host)), approver_(std::move(approver)) {}

  runtime::Task<base::Result<mcp::ToolCallResult>> run_stages(std::string bare, base::Json arguments,
                                                              mcp::ContentRenderer render);

  std::shared_ptr<computer_use::ComputerHttpMcpTransport> host_;
  std::shared_ptr<AppApprover> approver_;
};

// The name without the "computer_" prefix, else unchanged.
std::string strip_computer_prefix(std::string_view name);

}  // namespace computer_use
