// make_shell_tools: the family's maker, the bash tool of one agent on its own
// copy of the run's command jail. The assembly calls it on the loop.
#pragma once

#include <filesystem>

#include "agent/tools/frame/run_context.h"
#include "sandbox/sandbox.h"

namespace agent::tools::shell {

struct ShellContext {
  // The assembly makes the jail bind the root read-only for a session that
  // may not write, which is what lets bash stay in such a session.
  sandbox::Sandbox sandbox;
  std::filesystem::path root;
};

ToolList make_shell_tools(const ShellContext& context);

}  // namespace agent::tools::shell
