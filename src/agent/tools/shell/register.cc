#include "agent/tools/shell/register.h"

#include <memory>

#include "agent/tools/shell/bash.h"

namespace agent::tools::shell {

ToolList make_shell_tools(const ShellContext& context) {
  return {std::make_shared<BashTool>(context.sandbox, context.root)};
}

}  // namespace agent::tools::shell
