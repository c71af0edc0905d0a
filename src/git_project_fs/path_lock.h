// One async mutex per path, for the whole process and never removed: the
// clone of a main directory and the sync of a session's git store each run
// one at a time per path. Safe from any thread; the mutex is awaited on the
// loop.
#pragma once

#include <filesystem>
#include <memory>

#include "runtime/mutex.h"

namespace git_project_fs {

std::shared_ptr<runtime::AsyncMutex> path_lock(const std::filesystem::path& path);

}  // namespace git_project_fs
