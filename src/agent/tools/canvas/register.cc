/*
 * Turns the run's root, client, user, project and session ids into one canvas tool, or into none.
 */
#include "agent/tools/canvas/register.h"

#include "agent/tools/canvas/canvas.h"

namespace agent::tools::canvas {

ToolList make_canvas_tools(const RunContext& run, bool canvas) {
  ToolList tools;
  if (canvas) tools.push_back(make_canvas({run.root, run.client, run.user_id, run.project_id, run.ids.session_id}));
  return tools;
}

}  // namespace agent::tools::canvas
