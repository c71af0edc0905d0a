#include "git_project_fs/path_lock.h"

#include <map>
#include <mutex>

namespace git_project_fs {

std::shared_ptr<runtime::AsyncMutex> path_lock(const std::filesystem::path& path) {
  static std::mutex table_mutex;
  static std::map<std::filesystem::path, std::shared_ptr<runtime::AsyncMutex>> table;
  std::lock_guard lock(table_mutex);
  auto& entry = table[path];
  if (!entry) entry = std::make_shared<runtime::AsyncMutex>();
  return entry;
}

}  // namespace git_project_fs
