#include "project_fs/workspace_root.h"

#include <optional>
#include <string>

#include "base/env.h"
#include "base/utf8.h"
#include "project_fs/layout.h"

namespace project_fs {
namespace {

constexpr const char* kFallbackRoot = "/home/nivra/workspace";

}  // namespace

std::filesystem::path default_workspace_root() {
  if (auto value = base::utf8_env("WORKSPACE_ROOT"); value && !base::trim(*value).empty()) {
    return std::filesystem::path(*value);
  }
  if (auto home = base::home_directory()) return layout::in_nivra(*home, layout::kWorkspace);
  return kFallbackRoot;
}

}  // namespace project_fs
