// The desktop family's makers: chrome, the user's own browser reached through
// the manager, for a run whose conversation asked for it; and the two
// surfaces' dispatchers, `browser` (the in-app browser) and `computer` (the
// desktop), made from their hosts once the assembly has awaited what each
// host lists. Made on the loop while the run is set up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/tools/desktop/hosts.h"
#include "agent/tools/frame/media_port.h"
#include "agent/tools/frame/run_context.h"
#include "base/error.h"

namespace agent::tools::desktop {

struct DesktopChoice {
  bool chrome = false;  // the conversation asked for the user's own browser
  MediaPort media;      // how chrome's screenshots become tool media
};

// A restricted run gets no desktop tool.
ToolList make_desktop_tools(const RunContext& run, DesktopChoice choice);

// The in-app browser of a run whose host was found. Its listing only tells
// whether the skill falls back to the embedded catalog; the dispatcher is
// the same either way.
struct BrowserSurface {
  std::shared_ptr<BrowserHost> host;
  bool vision = true;
  std::string root;  // uploads are confined to it; empty: no upload root
};

// The `browser` dispatcher; none without a host.
ToolList make_browser_tools(BrowserSurface surface);

// The desktop of a run whose computer-use host is in this process, with what
// the host listed at run start (an error: the host was not reachable).
struct ComputerSurface {
  std::shared_ptr<ComputerHost> host;
  base::Result<std::vector<ListedTool>> listing;
  bool vision = true;
};

// The `computer` dispatcher over the listed actions the host allows (their
// argument lists from the listing), or over its catalog's when the listing
// failed or gave none of them; the actions that need pictures only with
// vision. None without a host.
ToolList make_computer_tools(ComputerSurface surface);

}  // namespace agent::tools::desktop
