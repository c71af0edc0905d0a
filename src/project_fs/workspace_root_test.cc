#include "project_fs/workspace_root.h"

#include <gtest/gtest.h>

#include "config/test_env.h"

namespace project_fs {
namespace {

TEST(DefaultWorkspaceRoot, UsesWorkspaceRootAsSetWhenNotBlank) {
  config::test::ScopedEnv env;
  env.set("WORKSPACE_ROOT", "/srv/ws");
  EXPECT_EQ(default_workspace_root(), "/srv/ws");
  // Blanks around a path are part of it.
  env.set("WORKSPACE_ROOT", " /srv/ws ");
  EXPECT_EQ(default_workspace_root(), " /srv/ws ");
}

TEST(DefaultWorkspaceRoot, BlankOrInvalidSettingFallsBackToHome) {
  config::test::ScopedEnv env;
  env.set("HOME", "/home/alice");
  for (const char* value : {"", "   ", "\t\n", "\xff/ws"}) {
    env.set("WORKSPACE_ROOT", value);
    EXPECT_EQ(default_workspace_root(), "/home/alice/.nivra/workspace") << value;
  }
  env.unset("WORKSPACE_ROOT");
  EXPECT_EQ(default_workspace_root(), "/home/alice/.nivra/workspace");
}

TEST(DefaultWorkspaceRoot, WithoutHomeUsesTheAccountDatabase) {
  config::test::ScopedEnv env;
  env.unset("WORKSPACE_ROOT");
  env.unset("HOME");
  const auto root = default_workspace_root();
  EXPECT_FALSE(root.empty());
  EXPECT_EQ(root.filename(), "workspace");
}

}  // namespace
}  // namespace project_fs
