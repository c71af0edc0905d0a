// One read, write or edit call of the file tools in a process of its own, so
// that a test can kill it (SIGKILL) part-way through the file work, or when
// it hangs:
//   file_tool_child write <root> <path> <bytes>  writes kill_test_content(bytes)
//   file_tool_child edit <root> <path>           replaces the first line "old" by "new"
//   file_tool_child read <root> <path>           reads the default window
// Prints the call's result; exits 0 when the call succeeded.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/tools/files/edit.h"
#include "agent/tools/files/read.h"
#include "agent/tools/files/tool_test_support.h"
#include "agent/tools/files/write.h"

int main(int argc, char** argv) {
  using namespace agent::tools;
  using namespace agent::tools::files;
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: file_tool_child write <root> <path> <bytes> | edit <root> <path> | read <root> <path>\n");
    return 2;
  }
  const std::string_view tool = argv[1];
  const std::string root = argv[2];
  const std::string path = argv[3];
  ToolResult result;
  if (tool == "write" && argc == 5) {
    const size_t bytes = std::strtoull(argv[4], nullptr, 10);
    WriteTool write(root, ToolState(false), bytes);
    WriteArgs args{path, testing::kill_test_content(bytes)};
    result = runtime::testing::run([&]() { return write.call(std::move(args), {"call_1"}); });
  } else if (tool == "edit") {
    ScopedEditTool edit(root, ToolState(false));
    EditArgs args{path, std::string("<<<<<<< SEARCH\nold\n=======\nnew\n>>>>>>> REPLACE\n")};
    result = runtime::testing::run([&]() { return edit.call(std::move(args), {"call_1"}); });
  } else if (tool == "read") {
    ReadTool read(root, ToolState(false));
    ReadArgs args{path, std::nullopt, std::nullopt};
    result = runtime::testing::run([&]() { return read.call(std::move(args), {"call_1"}); });
  } else {
    std::fprintf(stderr, "unknown tool call\n");
    return 2;
  }
  if (!result) {
    std::printf("%s\n", result.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", result->c_str());
  return 0;
}
