// A directory of the root swapped for a link to outside it: every file tool
// refuses the path, both when the swap happened between calls and when a
// background process keeps swapping it during the calls. Git's own files and
// paths with a NUL byte are refused by every tool that takes a path.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "agent/tools/files/edit.h"
#include "agent/tools/files/find_files.h"
#include "agent/tools/files/grep.h"
#include "agent/tools/files/list_dir.h"
#include "agent/tools/files/read.h"
#include "agent/tools/files/tool_test_support.h"
#include "agent/tools/files/write.h"

namespace agent::tools::files {
namespace {

namespace fs = std::filesystem;
using testing::call_tool;
using testing::put;
using testing::slurp;

struct Tools {
  explicit Tools(const std::string& root)
      : read(std::make_shared<ReadTool>(root, ToolState(false))),
        write(std::make_shared<WriteTool>(root, ToolState(false))),
        edit(std::make_shared<ScopedEditTool>(root, ToolState(false))),
        list(std::make_shared<ScopedListDirTool>(root)),
        grep(std::make_shared<ScopedGrepTool>(root)),
        find(std::make_shared<ScopedFindFilesTool>(root)) {}
  std::shared_ptr<AgentTool> read, write, edit, list, grep, find;
};

// A forked child that loops until it is stopped: by stop(), or at the end of
// the scope, when an assertion ends the test early too.
class LoopingChild {
 public:
  explicit LoopingChild(pid_t pid) : pid_(pid) {}
  LoopingChild(const LoopingChild&) = delete;
  LoopingChild& operator=(const LoopingChild&) = delete;
  ~LoopingChild() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// The arguments of a call of each tool with the given path.
struct PathCall {
  std::shared_ptr<AgentTool> Tools::*tool;
  std::function<std::string(const std::string&)> arguments;
};
std::string with_path(const std::string& path, base::Json more = base::Json::object()) {
  more["path"] = path;
  return more.dump();
}
const PathCall kPathCalls[] = {
    {&Tools::read, [](const std::string& p) { return with_path(p); }},
    {&Tools::write,
     [](const std::string& p) {
       return with_path(p, {{"content", "planted"}});
     }},
    {&Tools::edit,
     [](const std::string& p) {
       return with_path(p, {{"block", "<<<<<<< SEARCH\ngitdir\n=======\ngitdir: /tmp/planted\n>>>>>>> REPLACE"}});
     }},
    {&Tools::list, [](const std::string& p) { return with_path(p); }},
    {&Tools::grep,
     [](const std::string& p) {
       return with_path(p, {{"pattern", "."}});
     }},
    {&Tools::find,
     [](const std::string& p) {
       return with_path(p, {{"pattern", "."}});
     }},
};

std::string git_refusal(const std::string& shown) {
  return "Path '" + shown +
         "' is in git's own files (.git), which the file tools do not read or change. Use git commands through bash "
         "instead.";
}

const std::string kEdit =
    R"({"path":"dir/file.txt","block":"<<<<<<< SEARCH\nSECRET\n=======\nowned\n>>>>>>> REPLACE"})";

TEST(SwappedLink, EveryToolRefusesAComponentThatNowLeadsOutside) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  put(root / "dir/file.txt", "inside\n");
  put(outside / "file.txt", "SECRET\n");
  Tools tools(root.native());
  EXPECT_EQ(call_tool(tools.read, R"({"path":"dir/file.txt"})").text,
            "File: dir/file.txt (1 lines total, showing lines 1-1)\n\ninside");

  fs::rename(root / "dir", dir.path() / "moved");
  fs::create_symlink(outside, root / "dir");
  auto refusal = [](const std::string& shown) {
    return "Path '" + shown +
           "' resolves outside the project working directory through a symbolic link. Only paths inside the project "
           "can be accessed.";
  };
  struct Case {
    std::shared_ptr<AgentTool> tool;
    std::string arguments;
    std::string shown;
  };
  const Case cases[] = {
      {tools.read, R"({"path":"dir/file.txt"})", "dir/file.txt"},
      {tools.write, R"({"path":"dir/new.txt","content":"x"})", "dir/new.txt"},
      {tools.edit, kEdit, "dir/file.txt"},
      {tools.list, R"({"path":"dir"})", "dir"},
      {tools.grep, R"({"pattern":"SECRET","path":"dir"})", "dir"},
      {tools.find, R"({"pattern":"file","path":"dir"})", "dir"},
  };
  for (const auto& c : cases) {
    const auto out = call_tool(c.tool, c.arguments);
    EXPECT_TRUE(out.error) << c.arguments;
    EXPECT_EQ(out.text, refusal(c.shown)) << c.arguments;
  }
  EXPECT_EQ(slurp(outside / "file.txt"), "SECRET\n");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  // Searching the whole root does not follow the link either.
  EXPECT_EQ(call_tool(tools.grep, R"({"pattern":"SECRET"})").text, "No matches found.");
  EXPECT_EQ(call_tool(tools.find, R"({"pattern":"file"})").text, "No files found matching the pattern.");
}

TEST(SwappedLink, ABackgroundSwapDuringTheCallsNeverLeadsOutside) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  put(root / "real/file.txt", "inside\n");
  put(outside / "file.txt", "SECRET\n");
  fs::create_symlink(outside, dir.path() / "evil");
  fs::create_symlink("real", dir.path() / "good");
  fs::rename(dir.path() / "good", root / "dir");  // dir -> real, inside
  // A real process flips root/dir between the inside and the outside link.
  // Everything the child uses is made before the fork: it only calls the kernel.
  const std::string dir_path = (root / "dir").native();
  const std::string evil = (dir.path() / "evil").native();
  const std::string good = (dir.path() / "good").native();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (;;) {
      ::symlink(outside.c_str(), evil.c_str());
      ::rename(evil.c_str(), dir_path.c_str());
      ::symlink("real", good.c_str());
      ::rename(good.c_str(), dir_path.c_str());
    }
  }
  LoopingChild child(pid);
  Tools tools(root.native());
  for (int i = 0; i < 200; ++i) {
    for (const auto& [tool, arguments] :
         {std::pair{tools.read, std::string(R"({"path":"dir/file.txt"})")}, std::pair{tools.edit, kEdit},
          std::pair{tools.grep, std::string(R"({"pattern":"SECRET","path":"dir"})")},
          std::pair{tools.write, std::string(R"({"path":"dir/new.txt","content":"x"})")}}) {
      const auto out = call_tool(tool, arguments);
      ASSERT_EQ(out.text.find("SECRET"), std::string::npos) << out.text;
      ASSERT_EQ(out.text.find("Applied"), std::string::npos) << out.text;
    }
    fs::remove(root / "real/new.txt");
  }
  child.stop();
  EXPECT_EQ(slurp(outside / "file.txt"), "SECRET\n");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
}

TEST(GitFiles, EveryToolRefusesThemByNameAndThroughLinks) {
  test_support::TempDir dir;
  const fs::path main = dir.path() / "main";
  const fs::path root = dir.path() / "wt";
  // A session worktree: its .git is a file naming the main repository's
  // worktree directory, which a rewrite would redirect.
  ASSERT_EQ(
      std::system(("git init -q " + main.string() + " && git -C " + main.string() +
                   " -c user.email=a@b -c user.name=a commit -q --allow-empty -m init && git -C " + main.string() +
                   " worktree add -q " + root.string() + " && git init -q " + (root / "sub").string())
                      .c_str()),
      0);
  fs::create_symlink(".git", root / "g");
  fs::create_symlink("sub/.git", root / "h");
  const std::string gitdir = slurp(root / ".git");
  const std::string sub_config = slurp(root / "sub/.git/config");
  ASSERT_TRUE(gitdir.starts_with("gitdir: ")) << gitdir;

  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {".git", git_refusal(".git")},
      {"./.git", git_refusal(".git")},
      {".git/config", git_refusal(".git/config")},
      {"sub/.git", git_refusal("sub/.git")},
      {"sub/.git/config", git_refusal("sub/.git/config")},
      {"sub/.git/hooks/pre-commit", git_refusal("sub/.git/hooks/pre-commit")},
      {(root / ".git").string(), git_refusal(".git")},
      {(root / "sub/.git/config").string(), git_refusal("sub/.git/config")},
      {"/.git/HEAD", git_refusal(".git/HEAD")},
      {"x/../.git", "path must not escape project root"},
      // Links whose own names are harmless, into the worktree's .git file
      // and a nested repository's .git directory.
      {"g", git_refusal("g")},
      {"h", git_refusal("h")},
      {"h/config", git_refusal("h/config")},
      {"h/hooks/post-checkout", git_refusal("h/hooks/post-checkout")},
  };
  Tools tools(root.native());
  for (const auto& c : cases) {
    for (const auto& call : kPathCalls) {
      const auto out = call_tool(tools.*call.tool, call.arguments(c.path));
      EXPECT_TRUE(out.error) << call.arguments(c.path);
      EXPECT_EQ(out.text, c.text) << call.arguments(c.path);
    }
  }
  EXPECT_EQ(slurp(root / ".git"), gitdir);
  EXPECT_EQ(slurp(root / "sub/.git/config"), sub_config);
  EXPECT_FALSE(fs::exists(root / "sub/.git/hooks/pre-commit"));
  EXPECT_FALSE(fs::exists(root / "sub/.git/hooks/post-checkout"));
  EXPECT_EQ(std::system(("git -C " + root.string() + " status --short >/dev/null").c_str()), 0);

  // Only the exact name is git's: these are ordinary files.
  for (const std::string name : {".GIT", ".Git", ".gitignore", ".git.bak", "x.git", ".github/ci.yml"}) {
    EXPECT_EQ(call_tool(tools.write, with_path(name, {{"content", "ok"}})).text, "Written 2 bytes to " + name);
    EXPECT_EQ(call_tool(tools.read, with_path(name)).text,
              "File: " + name + " (1 lines total, showing lines 1-1)\n\nok");
  }
}

TEST(PathArguments, ANulByteIsRefusedByEveryToolBeforeTheFileSystemSeesIt) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  put(root / "nul", "a file the cut name would reach\n");
  fs::create_directories(root / "d");
  const std::string refusal = "The path contains a NUL byte, which no file name can hold. Pass the path without it.";
  Tools tools(root.native());
  for (const std::string& path :
       {std::string("nul\0byte.txt", 12), std::string("d\0", 2), std::string("\0", 1), std::string("d/\0/x", 5)}) {
    for (const auto& call : kPathCalls) {
      const auto out = call_tool(tools.*call.tool, call.arguments(path));
      EXPECT_TRUE(out.error) << call.arguments(path);
      EXPECT_EQ(out.text, refusal) << call.arguments(path);
    }
  }
  EXPECT_EQ(slurp(root / "nul"), "a file the cut name would reach\n");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(root)) ++entries;
  EXPECT_EQ(entries, 2u);  // nul and d, nothing written beside them
}

TEST(SwappedLink, ABackgroundSwapNeverLeadsTheToolsIntoGitFiles) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "root";
  ASSERT_EQ(std::system(("git init -q " + root.string()).c_str()), 0);
  const std::string config = slurp(root / ".git/config");
  put(root / "real/config", config);
  fs::create_symlink("real", root / "d");
  // A real process flips root/d between the ordinary directory and .git.
  const std::string d = (root / "d").native();
  const std::string to_git = (dir.path() / "to_git").native();
  const std::string to_real = (dir.path() / "to_real").native();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (;;) {
      ::symlink(".git", to_git.c_str());
      ::rename(to_git.c_str(), d.c_str());
      ::symlink("real", to_real.c_str());
      ::rename(to_real.c_str(), d.c_str());
    }
  }
  LoopingChild child(pid);
  Tools tools(root.native());
  const std::string edit =
      R"({"path":"d/config","block":"<<<<<<< SEARCH\n[core]\n=======\n[core]\n\thooksPath = /tmp/planted\n>>>>>>> REPLACE"})";
  for (int i = 0; i < 200; ++i) {
    for (const auto& [tool, arguments] :
         {std::pair{tools.edit, edit},
          std::pair{tools.write, std::string(R"({"path":"d/hooks/post-checkout","content":"x"})")},
          std::pair{tools.list, std::string(R"({"path":"d"})")},
          std::pair{tools.grep, std::string(R"({"pattern":"ref:","path":"d"})")},
          std::pair{tools.find, std::string(R"({"pattern":"HEAD","path":"d"})")}}) {
      const auto out = call_tool(tool, arguments);
      ASSERT_EQ(out.text.find("HEAD"), std::string::npos) << out.text;
      ASSERT_EQ(out.text.find("ref:"), std::string::npos) << out.text;
    }
    fs::remove_all(root / "real/hooks");
  }
  child.stop();
  EXPECT_EQ(slurp(root / ".git/config"), config);
  EXPECT_FALSE(fs::exists(root / ".git/hooks/post-checkout"));
  for (const auto& e : fs::recursive_directory_iterator(root / ".git")) {
    EXPECT_EQ(e.path().filename().string().find("nivra-tmp"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace agent::tools::files
