// Toolset: the tools of one agent as the assembly registers them, each behind
// the agent's gate, with the names the model sees, in registration order
// (which is also the order of the names in the system prompt). The assembly
// takes the tools from the run's one list (what the families' makers made,
// the hosts' dispatchers among them) in its mode's order and adds each here.
// Lives on the loop while the agent is built; not thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/gate.h"
#include "llm/tool.h"

namespace agent::tools {

class Toolset {
 public:
  explicit Toolset(ToolGate gate) : gate_(std::move(gate)) {
    tools_.reserve(kCapacity);
    names_.reserve(kCapacity);
  }

  // Puts the tool behind the gate (a dynamic tool's entry as the dynamic
  // tool it is).
  void add(std::shared_ptr<AgentTool> tool) {
    if (admit_ && !admit_(tool->name())) return;
    add_gated(gated(std::move(tool), gate_));
  }

  // While set, a tool whose name `admit` refuses is dropped before it is put
  // behind the gate (its definition never written): the assembly sets it to
  // a filter it would apply later anyway. An empty function lifts it.
  void admit_only(std::function<bool(std::string_view)> admit) { admit_ = std::move(admit); }

  // Keeps the tools whose name `keep` accepts, in order; how many went.
  template <class Keep>
  size_t retain(Keep&& keep) {
    size_t removed = 0;
    for (size_t i = names_.size(); i-- > 0;) {
      if (keep(names_[i])) continue;
      names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(i));
      tools_.erase(tools_.begin() + static_cast<std::ptrdiff_t>(i));
      ++removed;
    }
    return removed;
  }

  const ToolGate& gate() const { return gate_; }
  const std::vector<std::string>& names() const { return names_; }
  std::vector<llm::ToolPtr> take_tools() { return std::move(tools_); }

 private:
  // Room for the full mode's tools without regrowing.
  static constexpr size_t kCapacity = 16;

  void add_gated(llm::ToolPtr tool) {
    names_.push_back(tool->name());
    tools_.push_back(std::move(tool));
  }

  ToolGate gate_;
  std::function<bool(std::string_view)> admit_;
  std::vector<llm::ToolPtr> tools_;
  std::vector<std::string> names_;
};

}  // namespace agent::tools
