// A directory of the root swapped for a link to outside it: every file tool
// refuses the path, both when the swap happened between calls and when a
// background process keeps swapping it during the calls.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/tools/edit.h"
#include "agent/tools/find_files.h"
#include "agent/tools/grep.h"
#include "agent/tools/list_dir.h"
#include "agent/tools/read.h"
#include "agent/tools/tool_test_support.h"
#include "agent/tools/write.h"

namespace agent::tools {
namespace {

namespace fs = std::filesystem;
using testing::call_tool;
using testing::put;
using testing::slurp;

// Holds one instance of each file tool over the same root. The members share the base pointer
// type, so a single table can run different tools through the same check. Each stateful tool gets
// a `ToolState` of its own, so a read made here tells the write and edit tools nothing.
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

// `SECRET` stands only in the file outside the root, so this edit can find its text only by having
// followed the link. The `\n` sequences are JSON escapes, since the raw string keeps them as two
// characters.
const std::string kEdit = R"({"path":"dir/file.txt","block":"<<<<<<< SEARCH\nSECRET\n=======\nowned\n>>>>>>> REPLACE"})";

TEST(SwappedLink, EveryToolRefusesAComponentThatNowLeadsOutside) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  put(root / "dir/file.txt", "inside\n");
  put(outside / "file.txt", "SECRET\n");
  Tools tools(root.native());
  // Proves that the path works while `dir` is a real directory. The tools exist before the swap
  // too, so a check made only at construction could not produce the refusals below.
  EXPECT_EQ(call_tool(tools.read, R"({"path":"dir/file.txt"})").text,
            "File: dir/file.txt (1 lines total, showing lines 1-1)\n\ninside");

  // The real directory has to give up its name first, because creating a symlink fails when the
  // name is taken.
  fs::rename(root / "dir", dir.path() / "moved");
  fs::create_symlink(outside, root / "dir");
  // The expected text holds the path as the call gave it and does not reveal where the link leads.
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
  // The write case names a file that does not exist yet, so the refusal must come from the
  // directory and not from the last component.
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
  // A refusal text alone would not show that nothing was touched: a followed edit would leave
  // `owned` here, and a followed write would create `new.txt`.
  EXPECT_EQ(slurp(outside / "file.txt"), "SECRET\n");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  // Searching the whole root does not follow the link either.
  EXPECT_EQ(call_tool(tools.grep, R"({"pattern":"SECRET"})").text, "No matches found.");
  EXPECT_EQ(call_tool(tools.find, R"({"pattern":"file"})").text, "No files found matching the pattern.");
}

// A call may succeed or be refused depending on which link it meets, so the loop checks only for
// results that must not occur under either one.
TEST(SwappedLink, ABackgroundSwapDuringTheCallsNeverLeadsOutside) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  put(root / "real/file.txt", "inside\n");
  put(outside / "file.txt", "SECRET\n");
  fs::create_symlink(outside, dir.path() / "evil");
  // The relative target is resolved from the directory holding the link, so this one dangles here
  // and reaches `root/real` only after the rename.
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
    // Runs until the parent kills it. Each rename consumes the link it moves, so both are created
    // again every turn; renaming over `dir` swaps the link in one step, without a moment when the
    // name is absent.
    for (;;) {
      ::symlink(outside.c_str(), evil.c_str());
      ::rename(evil.c_str(), dir_path.c_str());
      ::symlink("real", good.c_str());
      ::rename(good.c_str(), dir_path.c_str());
    }
  }
  Tools tools(root.native());
  for (int i = 0; i < 200; ++i) {
    for (const auto& [tool, arguments] :
         {std::pair{tools.read, std::string(R"({"path":"dir/file.txt"})")}, std::pair{tools.edit, kEdit},
          std::pair{tools.grep, std::string(R"({"pattern":"SECRET","path":"dir"})")},
          std::pair{tools.write, std::string(R"({"path":"dir/new.txt","content":"x"})")}}) {
      const auto out = call_tool(tool, arguments);
      ASSERT_EQ(out.text.find("SECRET"), std::string::npos) << out.text;
      // An applied edit would mean that the search text was found, which is possible only in the
      // outside file.
      ASSERT_EQ(out.text.find("Applied"), std::string::npos) << out.text;
    }
    // The write succeeds when it meets the inside link. Removing its file makes the next round
    // create it anew; a missing file is no error here.
    fs::remove(root / "real/new.txt");
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(slurp(outside / "file.txt"), "SECRET\n");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
}

}  // namespace
}  // namespace agent::tools
