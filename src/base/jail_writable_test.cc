#include "base/jail_writable.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/scoped_env_var.h"
#include "tests/support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnvVar;

TEST(JailWritablePlaces, EveryJailsDirectoriesAndTheWorkspaceRoot) {
  {
    ScopedEnvVar root("WORKSPACE_ROOT", "/srv/ws");
    EXPECT_EQ(jail_writable_places(), (std::vector<fs::path>{"/tmp", "/private/tmp", "/srv/ws"}));
  }
  // The workspace root's own default when the environment names none.
  ScopedEnvVar root("WORKSPACE_ROOT", std::nullopt);
  ScopedEnvVar home("HOME", "/home/alice");
  EXPECT_EQ(jail_writable_places().back(), fs::path("/home/alice/.nivra/workspace"));
}

// Whole components count, as written and with links resolved on either side.
TEST(JailWritablePlaces, WhatLiesInThem) {
  test_support::TempDir dir{"/var/tmp"};
  const fs::path ws = dir.path() / "ws";
  fs::create_directories(ws / "p/.nivra/sessions/s");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(ws, dir.path() / "to-ws");
  fs::create_symlink("/tmp", dir.path() / "to-tmp");
  const std::vector<fs::path> places = {"/tmp", "/private/tmp", ws};
  const std::vector<fs::path> linked_places = {"/tmp", dir.path() / "to-ws"};
  struct Case {
    fs::path path;
    const std::vector<fs::path>* in;
    bool inside;
  };
  const Case cases[] = {
      {"/tmp", &places, true},
      {"/tmp/", &places, true},
      {"/tmp/a/b", &places, true},
      {"/private/tmp/a", &places, true},
      {"/tmpx", &places, false},
      {"/tmp/../var", &places, false},
      {"/var/tmp", &places, false},
      {"/", &places, false},
      {ws, &places, true},
      {ws / "p/.nivra/sessions/s", &places, true},
      {ws / ".nivra/sandbox-home/tmp", &places, true},  // not made yet
      {dir.path(), &places, false},
      {dir.path() / "elsewhere", &places, false},
      {dir.path() / "to-ws/p", &places, true},   // a link into the workspace root
      {dir.path() / "to-tmp/a", &places, true},  // a link into /tmp
      {ws / "p", &linked_places, true},          // a workspace root reached through a link
      {dir.path() / "elsewhere", &linked_places, false},
  };
  for (const Case& c : cases) EXPECT_EQ(lies_in_jail_writable_place(c.path, *c.in), c.inside) << c.path;
}

}  // namespace
}  // namespace base
