// The image family's maker: generate_image, asked of the manager under the
// run's session and assistant message, its pictures staged under the run's
// root. Made on the loop while a run (or a sub-agent child) is set up.
#pragma once

#include "agent/tools/frame/run_context.h"

namespace agent::tools::image {

ToolList make_image_tools(const RunContext& run);

}  // namespace agent::tools::image
