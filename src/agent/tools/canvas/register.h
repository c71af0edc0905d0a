// The canvas family's maker: canvas, over the run's root, for a run where
// canvases are on. Made on the loop while the run is set up.
#pragma once

#include "agent/tools/frame/run_context.h"

namespace agent::tools::canvas {

// `canvas`: canvases are on for the run; otherwise no tool.
ToolList make_canvas_tools(const RunContext& run, bool canvas);

}  // namespace agent::tools::canvas
