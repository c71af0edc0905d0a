// The files family: each tool's schema text, held to the exact bytes the
// model has always been shown, and path scoping.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/tools/files/edit.h"
#include "agent/tools/files/find_files.h"
#include "agent/tools/files/grep.h"
#include "agent/tools/files/list_dir.h"
#include "agent/tools/files/paths.h"
#include "agent/tools/files/read.h"
#include "agent/tools/files/register.h"
#include "agent/tools/files/write.h"
#include "tests/support/temp_dir.h"

namespace agent::tools::files {
namespace {

namespace fs = std::filesystem;

// Builds the six file tools and compares their names, serialized parameters and order with
// literals, then runs path resolution against a small directory tree on disk. The first two tests
// only construct tools and never call them, so they share a root that need not exist. The third
// makes a root of its own, because its results depend on real symbolic links.
constexpr const char* kRoot = "/nonexistent-root";

// The schemas come from the field tables; a change to a table that moves a
// byte of what the model is shown fails here.
TEST(FilesSchema, EachToolsSchemaTextIsUnchanged) {
  const ToolState state(true);
  struct Case {
    // Held through the base class, so that one table can carry six different tool classes and one
    // loop can check them.
    std::shared_ptr<AgentTool> tool;
    std::string name;
    std::string schema;
  };
  // The raw strings need the delimiter j: texts such as "(1-indexed)" are followed by a quote,
  // which would end a plain raw string. Backslash sequences inside stay two characters, as JSON
  // escapes them. Optional arguments are missing from "required", and list_dir, which has no
  // required one, still shows an empty array.
  const Case cases[] = {
      {std::make_shared<ReadTool>(kRoot, state), "read",
       R"j({"type":"object","properties":{"path":{"type":"string","description":"Project-relative path only (e.g. \"src/main.rs\" or \"docs/notes.md\"). Do not pass host absolute paths like /home/nivra/workspace/..."},"offset":{"type":"integer","description":"Line number to start from (1-indexed)"},"limit":{"type":"integer","description":"Maximum number of lines to read"}},"required":["path"]})j"},
      {std::make_shared<WriteTool>(kRoot, state), "write",
       R"j({"type":"object","properties":{"path":{"type":"string","description":"Project-relative path only (e.g. \"ai-latest-news.html\" or \"docs/notes.md\"). Do not pass host absolute paths like /home/nivra/workspace/... — they pollute the tree. For a throwaway helper, or for canvas source, use a path under \".nivra/scratch/\" — it is excluded from project file sync and must never be tagged or linked to the user. Canvas source files go under \".nivra/scratch/canvas/<draft>/\". Write one file per call; a call that does not return did not save the file."},"content":{"type":"string","description":"Full content of this one file. Do not batch several files into one call."}},"required":["path","content"]})j"},
      {std::make_shared<ScopedEditTool>(kRoot, state), "edit",
       R"j({"type":"object","properties":{"path":{"type":"string","description":"Project-relative path only (e.g. \"src/main.rs\" or \"docs/notes.md\"). Do not pass host absolute paths like /home/nivra/workspace/..."},"block":{"type":"string","description":"One or more SEARCH/REPLACE blocks:\n<<<<<<< SEARCH\nexisting code to find\n=======\nreplacement code\n>>>>>>> REPLACE\n\nInclude multiple blocks for separate edits to the same file."}},"required":["path","block"]})j"},
      {std::make_shared<ScopedGrepTool>(kRoot), "grep",
       R"j({"type":"object","properties":{"pattern":{"type":"string","description":"Regex pattern to search for (supports RE2 regex syntax)"},"path":{"type":"string","description":"Directory to search in (defaults to current working directory)"},"include":{"type":"string","description":"Optional file glob pattern to filter (e.g. '*.rs', '*.{ts,tsx}')"},"context_lines":{"type":"integer","description":"Number of context lines to show before and after each match (like grep -C)"}},"required":["pattern"]})j"},
      {std::make_shared<ScopedFindFilesTool>(kRoot), "find_files",
       R"j({"type":"object","properties":{"pattern":{"type":"string","description":"Regex pattern to match file names against"},"path":{"type":"string","description":"Directory to search in (defaults to current working directory)"}},"required":["pattern"]})j"},
      {std::make_shared<ScopedListDirTool>(kRoot), "list_dir",
       R"j({"type":"object","properties":{"path":{"type":"string","description":"Directory path (defaults to current working directory)"}},"required":[]})j"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.tool->name(), c.name);
    // Compared as text and not as parsed JSON, so a changed key order or spacing fails too.
    EXPECT_EQ(c.tool->parameters().dump(), c.schema) << c.name;
  }
}

// Comparing whole vectors catches an added or missing tool as well as a swapped pair.
TEST(FilesMaker, MakesTheSixToolsInTheirFixedOrder) {
  std::vector<std::string> names;
  for (const auto& tool : make_files_tools(FilesContext{kRoot, ToolState(true), kDefaultMaxFileBytes})) {
    // Copied into owned strings, since the tools belong to a temporary that is gone after the
    // loop.
    names.emplace_back(tool->name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"read", "write", "edit", "grep", "find_files", "list_dir"}));
}

TEST(ScopedToolPath, ResolvesInsideAndRefusesOutside) {
  test_support::TempDir dir;
  // The root sits one level down, so that "outside" can be its sibling: beyond the root, yet still
  // in the temporary directory.
  const fs::path root = dir.path() / "p";
  fs::create_directories(root / "src");
  fs::create_directories(dir.path() / "outside");
  fs::create_symlink(dir.path() / "outside", root / "out");
  // The target would lie inside the root but is never created, so only its absence can cause the
  // refusal.
  fs::create_symlink(root / "missing", root / "dangling");
  // A relative target is resolved from the link's own directory, so this one leads to root/src.
  fs::create_symlink("src", root / "inner");
  struct Case {
    std::string path;
    std::string result;  // "=..." an absolute path below root, else the error shown
  };
  // No a.rs exists, so a path to a missing file must be accepted. "inner/a.rs" comes back with the
  // link's name kept, not rewritten to src/a.rs. "a/../b" is refused although it would end up
  // inside the root.
  const Case cases[] = {
      {"src/a.rs", "=src/a.rs"},
      {"inner/a.rs", "=inner/a.rs"},
      {"   ", "path is required"},
      {"a/../b", "path must not escape project root"},
      {"out/x",
       "Path 'out/x' resolves outside the project working directory through a symbolic link. Only paths "
       "inside the project can be accessed."},
      {"dangling",
       "Path 'dangling' is a symbolic link whose target does not exist; links are only followed when "
       "they stay inside the project"},
      {"/etc/passwd",
       "Path '/etc/passwd' is outside the project working directory. Pass a path relative to the "
       "project root, e.g. 'ai-latest-news.html' or 'docs/notes.md' — never host absolute paths like "
       "/home/... or /Users/...."},
  };
  for (const auto& c : cases) {
    auto got = scoped_tool_path(root.native(), c.path);
    if (c.result.starts_with('=')) {
      // Must be an ASSERT: it leaves the test before the next line dereferences a result that
      // holds an error.
      ASSERT_TRUE(got) << c.path << ": " << got.error().display();
      // Dropping the marker turns "=src/a.rs" into root / "src/a.rs".
      EXPECT_EQ(*got, root / c.result.substr(1));
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().kind(), ToolError::Kind::Msg);
      EXPECT_EQ(got.error().display(), c.result) << c.path;
    }
  }
  // One byte over 1024 * 1024: the actual size comes first and the limit second, so swapped
  // arguments would show.
  EXPECT_EQ(file_too_large_error(1048577, 1048576),
            "File too large (1048577 bytes). Maximum allowed file size is 1048576 bytes.");
}

}  // namespace
}  // namespace agent::tools::files
