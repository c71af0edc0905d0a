#include "base/workspace_root.h"

#include <optional>
#include <string>

#include "base/env.h"
#include "base/nivra_dir.h"
#include "base/utf8.h"

namespace base {
namespace {

constexpr const char* kFallbackRoot = "/home/nivra/workspace";

}  // namespace

std::filesystem::path default_workspace_root() {
  if (auto value = utf8_env("WORKSPACE_ROOT"); value && !trim(*value).empty()) {
    return std::filesystem::path(*value);
  }
  if (auto home = home_directory()) return std::filesystem::path(*home) / kNivraDir / kWorkspaceInHome;
  return kFallbackRoot;
}

}  // namespace base
