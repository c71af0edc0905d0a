/*
 * Builds webfetch first, then websearch, both from the run's one manager client and chat session
 * id.
 */
#include "agent/tools/web/register.h"

#include "agent/tools/web/web_tools.h"

namespace agent::tools::web {

ToolList make_web_tools(const RunContext& run) {
  ToolList tools;
  tools.push_back(make_webfetch(run.client, run.ids.session_id));
  tools.push_back(make_websearch(run.client, run.ids.session_id));
  return tools;
}

}  // namespace agent::tools::web
