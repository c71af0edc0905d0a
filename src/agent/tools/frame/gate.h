// ToolGate: one per agent, the fair pause gate every tool call of that agent
// passes. Gated: a tool behind its agent's gate, which is what the agent loop
// is handed (an llm::Tool).
//
// The gate's lock guards no data; it orders the calls: shared for
// parallel-safe tools, exclusive for the rest, granted in request order. Once
// a call pauses (its error's class says so), the flag stays set and every
// later call of the agent is refused with kGateRefusal, without running.
// Copies share the lock and the flag. Lives on the loop; the flag may be read
// from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/tools/frame/agent_tool.h"
#include "llm/tool.h"
#include "runtime/mutex.h"

namespace agent::tools {

inline constexpr std::string_view kGateRefusal =
    "Not run: an earlier call in this reply is waiting for the user. Call it again after the answer if it is still "
    "needed.";

// A tool built at run time: its handler takes the arguments as one JSON
// value, exactly as the model sent them, and reads its fields itself.
struct DynamicTool {
  llm::ToolDefinition definition;
  std::function<runtime::Task<llm::ToolOutput>(base::Json arguments, llm::ToolCallContext context)> handler;
};

class ToolGate {
 public:
  ToolGate();

  // Sets the flag when the failed call paused.
  void note(const ToolError& error) const;
  void note(const llm::ToolOutput& output) const;
  bool paused() const { return paused_->load(std::memory_order_seq_cst); }

  runtime::AsyncRwLock& lock() const { return *lock_; }

  // The dynamic tool behind this gate (always exclusive).
  llm::ToolPtr register_dynamic(DynamicTool tool) const;

 private:
  std::shared_ptr<runtime::AsyncRwLock> lock_;
  std::shared_ptr<std::atomic<bool>> paused_;
};

class Gated final : public llm::Tool {
 public:
  Gated(std::shared_ptr<AgentTool> tool, ToolGate gate);

  const llm::ToolDefinition& definition() const override { return definition_; }
  bool parallel_safe() const override { return tool_->parallel_safe(); }
  // Reads the arguments ("null" counts as "{}"), then runs the call under the
  // gate. Unreadable arguments (text nested deeper than 512 levels among
  // them) fail with "failed to parse tool arguments: ..." before the lock is
  // asked for.
  runtime::Task<llm::ToolOutput> call(std::string arguments, llm::ToolCallContext context) override;
  // The same on the shared text, read in place.
  runtime::Task<llm::ToolOutput> call_shared(llm::SharedText arguments, llm::ToolCallContext context) override;

  // The gated form of the tool's own call, for an already read record.
  runtime::Task<llm::ToolOutput> call_record(std::any record, llm::ToolCallContext context);

  const std::shared_ptr<AgentTool>& tool() const { return tool_; }

 private:
  std::shared_ptr<AgentTool> tool_;
  ToolGate gate_;
  llm::ToolDefinition definition_;
};

// A dynamic tool as an entry of a run's one tool list, so that the assembly
// takes it by name in its mode's order like every other tool. gated() puts
// it behind the gate as the dynamic tool it is; the typed road (read_record,
// call_record) is never taken and refuses.
class DynamicToolEntry final : public AgentTool {
 public:
  explicit DynamicToolEntry(DynamicTool tool) : tool_(std::move(tool)) {}

  std::string_view name() const override { return tool_.definition.name(); }
  std::string_view description() const override { return tool_.definition.description(); }
  bool parallel_safe() const override { return false; }
  base::Json parameters() const override { return tool_.definition.parameters(); }
  std::expected<std::any, std::string> read_record(const base::Json& arguments) const override;
  runtime::Task<ToolResult> call_record(std::any record, llm::ToolCallContext context) override;

  const DynamicTool& tool() const { return tool_; }

 private:
  DynamicTool tool_;
};

// The tool behind the gate, as the assembly registers it:
// `gated(std::make_shared<ReadTool>(...), gate)`. A DynamicToolEntry becomes
// its dynamic tool behind the gate (register_dynamic).
llm::ToolPtr gated(std::shared_ptr<AgentTool> tool, const ToolGate& gate);

}  // namespace agent::tools
