// A ProjectFs over a temporary workspace root and the fake manager with its
// stateful file store, and small file helpers, for the suites of this folder.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "config/test_env.h"
#include "manager/client.h"
#include "project_fs/project_fs.h"
#include "runtime/testing.h"
#include "tests/support/fake_file_store.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/temp_dir.h"

namespace project_fs::testing {

// Creates missing parent directories first, since ofstream won't, and replaces any old content. A
// failed open or write is not reported here, so a test sees it only when it reads the file back.
inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// An empty file gives an empty string, while one that can't be opened gives nullopt, so tests can
// tell the two apart.
inline std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat so that a symlink counts as present even when its target is gone; any lstat error
// reads as absent.
inline bool path_exists(const std::filesystem::path& p) {
  struct ::stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

class ProjectFsFixture {
 public:
  ProjectFsFixture() : store_(fake_) {
    // Set before the client and ProjectFs are built, so environment reads during either see "0".
    env_.set("SECURE", "0");
    client_.emplace(test_support::fake_manager_client(fake_));
    ProjectFsOptions fs_options;
    fs_options.root = root();
    fs_ = ProjectFs::create(*client_, fs_options);
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path main(const std::string& project = "p1") const { return root() / project; }
  // Only builds the path: session("s1") is root()/p1/.nivra/sessions/s1, whether or not it exists.
  std::filesystem::path session(const std::string& s, const std::string& project = "p1") const {
    return main(project) / ".nivra" / "sessions" / s;
  }

  base::Result<SessionFsContext> init(const std::string& session, const std::string& project = "p1") {
    SessionInitRequest request;
    request.project_id = project;
    request.session_id = session;
    request.file_system_type = "regular";
    return runtime::testing::run([&]() { return fs_->init_session(request); });
  }
  base::Result<FinalizeSessionResult> finalize(const SessionFsContext& context) {
    return runtime::testing::run([&]() { return fs_->finalize_session(context); });
  }

 protected:
  // Declaration order matters: store_ is constructed from fake_, and teardown runs in reverse,
  // releasing fs_ before client_, fake_ and dir_.
  config::test::ScopedEnv env_;
  test_support::TempDir dir_;
  test_support::FakeWorkspaceManager fake_;
  test_support::FakeFileStore store_;
  // Optional so that construction can wait until the constructor body has set the environment.
  std::optional<manager::WorkspaceManagerClient> client_;
  std::shared_ptr<ProjectFs> fs_;
};

}  // namespace project_fs::testing
