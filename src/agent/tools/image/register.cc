/*
 * Puts one generate_image tool, bound to the run's client, ids and root, into a fresh list.
 */
#include "agent/tools/image/register.h"

#include "agent/tools/image/generate_image.h"

namespace agent::tools::image {

ToolList make_image_tools(const RunContext& run) {
  ToolList tools;
  tools.push_back(make_generate_image(run.client, run.ids.session_id, run.ids.assistant_message_id, run.root));
  return tools;
}

}  // namespace agent::tools::image
