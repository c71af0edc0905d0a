// The computer surface of a run: the computer-use host found for this build
// (or none yet: every call then answers that Computer Use is not
// available, without network traffic), the call pipeline in front of it
// with the run's app gate, and the `computer` dispatcher over it.
//
// Made once per build on the loop; the dispatcher keeps what it needs.
#pragma once

#include <memory>

#include "agent/tools/desktop/hosts.h"
#include "agent/tools/frame/media_port.h"
#include "computer_use/app_approval.h"

namespace agent::build {

// The run's gate should always be given: without one, no step that acts on
// an application runs.
std::shared_ptr<tools::desktop::ComputerHost> computer_host(std::shared_ptr<computer_use::AppApprover> gate,
                                                            tools::MediaPort media);

}  // namespace agent::build
