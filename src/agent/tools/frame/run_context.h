// RunContext: what a tool family's maker knows of the run it makes tools
// for. The runner fills one per run, and one per sub-agent child. Each family
// has one maker, make_<family>_tools(...), which gives the family's tools for
// that run in a ToolList: the runner calls those that take a RunContext, the
// assembly those that need what only it has (files, shell, skills, and the
// desktop surfaces over their hosts' listings). All go into the run's one
// list, and the assembly takes them by name in its mode's order.
//
// Plain values, filled and read on the loop while the run is set up.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "agent/tools/frame/card_pause.h"
#include "manager/client.h"

namespace agent::tools {

using ToolList = std::vector<std::shared_ptr<AgentTool>>;

struct RunContext {
  manager::WorkspaceManagerClient client;  // each tool keeps its own copy
  RunIds ids;                              // a child run answers no user message: its user message id is empty
  std::shared_ptr<PauseCheckpoints> checkpoints;
  std::string user_id;
  std::optional<std::string> project_id;  // none or empty: the chat has no project
  std::filesystem::path root;             // the run's files: where images are staged and canvases kept
  bool interactive = false;               // a person is in the chat to answer
  bool onboarding = false;                // the session is a project's setup thread
  bool restricted = false;                // a file-tools run: only the tools such a run keeps

  std::string project_text() const { return project_id ? *project_id : std::string(); }
  bool has_project() const { return project_id && !project_id->empty(); }
  CardRun card_run() const { return CardRun{client, ids, checkpoints}; }
};

// Appends the tools of `more` to `tools`, leaving out any a maker gave as
// none.
inline void append(ToolList& tools, ToolList more) {
  for (auto& tool : more) {
    if (tool) tools.push_back(std::move(tool));
  }
}

}  // namespace agent::tools
