// The workspace root (base/workspace_root.h, where the command jail's list of
// writable places reckons with it too), under the project filesystem's name.
#pragma once

#include "base/workspace_root.h"

namespace project_fs {

using base::default_workspace_root;

}  // namespace project_fs
