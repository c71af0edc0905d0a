// The desktop family's maker: chrome, the user's own browser reached through
// the manager, for a run whose conversation asked for it. The in-app browser
// and the computer are surfaces the assembly lists from their hosts, not
// tools made here. Made on the loop while the run is set up.
#pragma once

#include "agent/tools/frame/media_port.h"
#include "agent/tools/frame/run_context.h"

namespace agent::tools::desktop {

struct DesktopChoice {
  bool chrome = false;  // the conversation asked for the user's own browser
  MediaPort media;      // how chrome's screenshots become tool media
};

// A restricted run gets no desktop tool.
ToolList make_desktop_tools(const RunContext& run, DesktopChoice choice);

}  // namespace agent::tools::desktop
