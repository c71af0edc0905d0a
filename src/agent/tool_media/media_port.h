// The tool-media operations as the tool families below this layer take them.
// Safe from any thread.
#pragma once

#include "agent/tools/frame/media_port.h"

namespace agent::tool_media {

tools::MediaPort media_port();

}  // namespace agent::tool_media
