#include "agent/tools/shell/register.h"

#include <memory>

#include "agent/tools/shell/bash.h"

namespace agent::tools::shell {

void register_shell(Toolset& toolset, const ShellContext& context) {
  toolset.add(std::make_shared<BashTool>(context.sandbox, context.root));
}

}  // namespace agent::tools::shell
