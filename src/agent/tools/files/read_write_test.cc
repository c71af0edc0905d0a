// read and write against files in a scratch root: windows, headers, the
// refusals and their texts, read tracking across writes and outside changes;
// a write killed part-way in a child process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "agent/tools/files/read.h"
#include "agent/tools/files/tool_test_support.h"
#include "agent/tools/files/write.h"
#include "base/file.h"
#include "base/json.h"

namespace agent::tools::files {
namespace {

namespace fs = std::filesystem;
using testing::call_tool;
using testing::put;
using testing::slurp;

// Every line ends in a line feed, the last included, so the tool's line count for the file equals
// n.
std::string numbered(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// The tool arguments as JSON text. Values are Json, so a row can pass a wrong one such as -1, and
// leaving a field out tests the required ones.
std::string args(std::initializer_list<std::pair<const char*, base::Json>> fields) {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : fields) j[k] = v;
  return j.dump();
}

// Each row is one call whose whole text and error flag are compared, which pins the wording the
// model gets as well as the window.
TEST(ReadTool, WindowsHeadersAndRefusals) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  put(root / "fifty.txt", numbered(50));
  put(root / "crlf.txt", "a\r\nb\r\n");
  put(root / "empty.txt", "");
  put(root / "five.txt", numbered(5));
  put(root / "noeol.txt", "x\ny");
  // The length is given because the literal holds a NUL, at which a string made from the pointer
  // alone would end.
  put(root / "bin.dat", std::string("\xff\xfe\x00", 3));
  put(root / "logo.svg", "<svg/>");
  // Plain text under an image name: the refusal goes by the extension, in either case, and not by
  // the content.
  put(root / "photo.JPG", "not really");
  // This file and the next lie on either side of the 100-byte limit: a file of exactly the limit
  // is still read.
  put(root / "exact.txt", std::string(100, 'a'));
  put(root / "over.txt", std::string(101, 'a'));
  fs::create_directories(root / "adir");
  std::string lines_1_to_50;
  // Line feeds stand between lines only, as in the tool's output, which drops the file's final
  // one.
  for (int i = 1; i <= 50; ++i) lines_1_to_50 += (i > 1 ? "\n" : "") + ("line " + std::to_string(i));

  struct Case {
    std::string arguments;
    std::string text;
    bool error;
  };
  const Case cases[] = {
      {args({{"path", "fifty.txt"}}), "File: fifty.txt (50 lines total, showing lines 1-50)\n\n" + lines_1_to_50,
       false},
      {args({{"path", "fifty.txt"}, {"offset", 0}, {"limit", 2}}),
       "File: fifty.txt (50 lines total, showing lines 1-2)\n\nline 1\nline 2", false},
      {args({{"path", "fifty.txt"}, {"offset", 1}, {"limit", 3}}),
       "File: fifty.txt (50 lines total, showing lines 1-3)\n\nline 1\nline 2\nline 3", false},
      {args({{"path", "fifty.txt"}, {"offset", 49}, {"limit", 10}}),
       "File: fifty.txt (50 lines total, showing lines 49-50)\n\nline 49\nline 50", false},
      {args({{"path", "fifty.txt"}, {"offset", 1}, {"limit", 0}}),
       "File: fifty.txt (50 lines total, showing lines 1-0)\n\n", false},
      {args({{"path", "crlf.txt"}}), "File: crlf.txt (2 lines total, showing lines 1-2)\n\na\nb", false},
      {args({{"path", "noeol.txt"}}), "File: noeol.txt (2 lines total, showing lines 1-2)\n\nx\ny", false},
      {args({{"path", "empty.txt"}, {"offset", 10}}), "File: empty.txt (0 lines total, showing lines 10-0)\n\n", false},
      {args({{"path", "five.txt"}, {"offset", 10}}), "`five.txt` has 5 lines; offset 10 is past the end.", true},
      {args({{"path", "missing.txt"}}), "File not found.", true},
      {args({{"path", "adir"}}), "Couldn't complete this action. Try again.", true},
      {args({{"path", "bin.dat"}}),
       "File `bin.dat` is not valid UTF-8 text and cannot be read as text. If it is an image the user attached, it should already be available as a vision input — describe it from the message content instead.",
       true},
      {args({{"path", "logo.svg"}}),
       "File `logo.svg` is an image. When the user attaches it with <<file:…>>, it is already included as a vision input in the message — look at the image content directly. Do not try to read or decode the binary with tools or scripts.",
       true},
      {args({{"path", "photo.JPG"}}),
       "File `photo.JPG` is an image. When the user attaches it with <<file:…>>, it is already included as a vision input in the message — look at the image content directly. Do not try to read or decode the binary with tools or scripts.",
       true},
      {args({{"path", "exact.txt"}}), "File: exact.txt (1 lines total, showing lines 1-1)\n\n" + std::string(100, 'a'),
       false},
      {args({{"path", "over.txt"}}), "File too large (101 bytes). Maximum allowed file size is 100 bytes.", true},
      {args({{"path", "../x"}}), "path must not escape project root", true},
      {args({{"offset", 1}}), "failed to parse tool arguments: missing field `path`", true},
      {args({{"path", "fifty.txt"}, {"offset", -1}}),
       "failed to parse tool arguments: invalid value: integer `-1`, expected an unsigned integer for `offset`", true},
  };
  for (const auto& c : cases) {
    // A fresh record each time, so repeats in the table are not refused.
    const bool size_case =
        c.arguments.find("exact") != std::string::npos || c.arguments.find("over") != std::string::npos;
    // Only the two size rows get the small limit, picked by the file name in their arguments;
    // fifty.txt has 391 bytes and would be refused under it.
    auto tool = std::make_shared<ReadTool>(root.native(), ToolState(true), size_case ? 100 : kDefaultMaxFileBytes);
    const auto out = call_tool(tool, c.arguments);
    EXPECT_EQ(out.text, c.text) << c.arguments;
    EXPECT_EQ(out.error, c.error) << c.arguments;
  }
  auto tool = std::make_shared<ReadTool>(root.native(), ToolState(true));
  // Compared as text, so the order of the fields, their descriptions and which of them are
  // required all count. A change to the table in ReadArgs::fields has to be made here too.
  EXPECT_EQ(
      tool->parameters().dump(),
      R"j({"type":"object","properties":{"path":{"type":"string","description":"Project-relative path only (e.g. \"src/main.rs\" or \"docs/notes.md\"). Do not pass host absolute paths like /home/nivra/workspace/..."},"offset":{"type":"integer","description":"Line number to start from (1-indexed)"},"limit":{"type":"integer","description":"Maximum number of lines to read"}},"required":["path"]})j");
}

TEST(ReadTool, LongOutputIsCutWithTheNote) {
  test_support::TempDir dir;
  // One line of 70000 bytes: far below the default file limit, so the read succeeds, but over the
  // limit on a result.
  put(dir.path() / "wide.txt", std::string(70000, 'w'));
  auto tool = std::make_shared<ReadTool>(dir.path().native(), ToolState(false));
  const auto out = call_tool(tool, args({{"path", "wide.txt"}}));
  EXPECT_FALSE(out.error);
  // The header and its blank line take 51 bytes, which with the 70000 of content make 70051: the
  // cut applies to the whole result and not to the file's text alone.
  EXPECT_TRUE(out.text.ends_with("\n…[tool result truncated 70051 → 65536 chars; re-run the tool for the rest]"))
      << out.text.substr(out.text.size() - 100);
}

// Walks one history in order: each expectation depends on the reads recorded by the calls before
// it, so steps cannot be moved or dropped alone. Read and write are given the same state.
TEST(ReadTracking, RepeatsAreRefusedUntilTheFileChanges) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  put(root / "a.txt", "one\n");
  ToolState state(true);
  auto read = std::make_shared<ReadTool>(root.native(), state);
  auto write = std::make_shared<WriteTool>(root.native(), state);
  const std::string same = args({{"path", "a.txt"}});
  // The lines named are those of the default window, 1-2000, although the file has a single line.
  const std::string blocked =
      "read blocked: a.txt (lines 1-2000) was already read and has not been modified since. Use the previous result "
      "or read a different section.";
  EXPECT_FALSE(call_tool(read, same).error);
  EXPECT_EQ(call_tool(read, same).text, blocked);
  // Shows the same single line as before, yet passes, since the windows are compared as asked: 5
  // lines against 2000.
  EXPECT_FALSE(call_tool(read, args({{"path", "a.txt"}, {"limit", 5}})).error);  // another window

  // Changed behind the tools' back (as bash would): read again.
  put(root / "a.txt", "one\ntwo\n");
  // The size changes from 4 to 8 bytes, so the file's metadata differs even if both writes fall
  // within one tick of its clock.
  EXPECT_EQ(call_tool(read, same).text, "File: a.txt (2 lines total, showing lines 1-2)\n\none\ntwo");
  // The read just made replaced the older record, so the repeat is now measured against the
  // changed file.
  EXPECT_EQ(call_tool(read, same).text, blocked);

  // A failed first read, then the file appears.
  const std::string later = args({{"path", "later.txt"}});
  EXPECT_EQ(call_tool(read, later).text, "File not found.");
  // The failed read was recorded without a stamp, and the file is still missing, so nothing has
  // changed and the repeat is refused.
  EXPECT_EQ(call_tool(read, later).text,
            "read blocked: later.txt (lines 1-2000) was already read and has not been modified since. Use the "
            "previous result or read a different section.");
  put(root / "later.txt", "new\n");
  // Now the open succeeds and there is a stamp where the record has none, which counts as a
  // change.
  EXPECT_FALSE(call_tool(read, later).error);

  // Deleted and written anew with write: allowed again.
  fs::remove(root / "a.txt");
  // The removal above is needed, because write refuses a path that exists.
  EXPECT_EQ(call_tool(write, args({{"path", "a.txt"}, {"content", "fresh\n"}})).text, "Written 6 bytes to a.txt");
  EXPECT_FALSE(call_tool(read, same).error);
}

// The rows share one root and files written by earlier rows stay there, so a row that expects
// success needs a path of its own.
TEST(WriteTool, CreatesNeverOverwritesAndReportsBytes) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  put(root / "exists.txt", "old");
  fs::create_directories(root / "adir");
  // A regular file where blocker/x.txt needs a directory, so creating the parent fails.
  put(root / "blocker", "a file in the way");
  struct Case {
    std::string arguments;
    std::string text;
    bool error;
  };
  // Sizes are counted in bytes, not characters: four é make 8. Contents of 10 and 11 bytes test
  // both sides of the limit set below.
  const Case cases[] = {
      {args({{"path", "a/b/c/new.md"}, {"content", "hi"}}), "Written 2 bytes to a/b/c/new.md", false},
      {args({{"path", "empty.txt"}, {"content", ""}}), "Written 0 bytes to empty.txt", false},
      {args({{"path", "utf8.txt"}, {"content", "éééé"}}), "Written 8 bytes to utf8.txt", false},
      {args({{"path", ".nivra/scratch/tmp.py"}, {"content", "x"}}), "Written 1 bytes to .nivra/scratch/tmp.py", false},
      {args({{"path", "exactly.txt"}, {"content", std::string(10, 'x')}}), "Written 10 bytes to exactly.txt", false},
      {args({{"path", "exists.txt"}, {"content", "new"}}),
       "File 'exists.txt' already exists. Use edit for targeted changes, or delete and recreate if a full rewrite is needed.",
       true},
      {args({{"path", "adir"}, {"content", "x"}}),
       "File 'adir' already exists. Use edit for targeted changes, or delete and recreate if a full rewrite is needed.",
       true},
      {args({{"path", "big/over.txt"}, {"content", std::string(11, 'x')}}),
       "File too large (11 bytes). Maximum allowed file size is 10 bytes.", true},
      {args({{"path", "blocker/x.txt"}, {"content", "x"}}), "Couldn't complete this action. Try again.", true},
      {args({{"path", "/etc/passwd"}, {"content", "x"}}),
       "Path '/etc/passwd' is outside the project working directory. Pass a path relative to the project root, e.g. 'ai-latest-news.html' or 'docs/notes.md' — never host absolute paths like /home/... or /Users/....",
       true},
      {args({{"path", "x.txt"}}), "failed to parse tool arguments: missing field `content`", true},
      // The temporary name beside it is cut to the name limit; the file keeps its own.
      {args({{"path", std::string(255, 'n')}, {"content", "x"}}), "Written 1 bytes to " + std::string(255, 'n'), false},
  };
  for (const auto& c : cases) {
    auto tool = std::make_shared<WriteTool>(root.native(), ToolState(true), 10);
    const auto out = call_tool(tool, c.arguments);
    EXPECT_EQ(out.text, c.text) << c.arguments;
    EXPECT_EQ(out.error, c.error) << c.arguments;
  }
  EXPECT_EQ(slurp(root / "a/b/c/new.md"), "hi");
  // A refusal must leave the old content as it was, which the message alone would not show.
  EXPECT_EQ(slurp(root / "exists.txt"), "old");
  EXPECT_EQ(slurp(root / "utf8.txt"), "éééé");
  EXPECT_EQ(slurp(root / std::string(255, 'n')), "x");
  // A new file gets what a plain create gives it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022 this is 0644. A temporary created with a narrower mode such as 0600 and
  // then renamed into place would fail here.
  EXPECT_EQ(fs::status(root / "utf8.txt").permissions(), fs::perms(0666 & ~mask));
  // The refused oversized write left its directory but no file.
  EXPECT_TRUE(fs::is_directory(root / "big"));
  EXPECT_FALSE(fs::exists(root / "big/over.txt"));
}

TEST(WriteTool, AKilledOrFailedWriteLeavesNoTornFile) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  const fs::path out = root / "out";
  fs::create_directories(out);
  // 16 MiB, so that a write lasts long enough for a kill to land inside it.
  constexpr size_t kBytes = 16 << 20;
  // The child is told only the number of bytes, so this has to be the same content that it writes
  // for that number.
  const std::string whole = testing::kill_test_content(kBytes);
  constexpr int kRounds = 8;
  int killed = 0;
  for (int i = 0; i < kRounds; ++i) {
    // A fresh name for each round: once a round has completed its file, a second write to that
    // name would be refused.
    const std::string name = "big-" + std::to_string(i) + ".txt";
    if (testing::kill_mid_write(FILE_TOOL_CHILD, {"write", root.native(), "out/" + name, std::to_string(kBytes)}, out,
                                kBytes)) {
      ++killed;
    }
    // Whole or not there at all.
    if (fs::exists(out / name)) {
      // Compared inside EXPECT_TRUE so that a failure does not print two texts of 16 MiB.
      EXPECT_TRUE(slurp(out / name) == whole) << name << " is torn";
    }
  }
  // Where a kill lands is a matter of timing, so one hit in eight rounds is enough. With none, the
  // checks for torn files would have shown nothing.
  EXPECT_GT(killed, 0) << "no kill came while a write was under way";
  // Whatever else is left is a temporary name, which synchronisation skips.
  for (const auto& e : fs::directory_iterator(out)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("big-")) continue;
    EXPECT_TRUE(base::is_temporary_sibling(name)) << name;
  }

  // A write the file system stops part-way (here at the size limit) leaves
  // neither the file nor its temporary.
  struct ::rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  // Only the soft limit is lowered. The hard one is kept, since a process without privileges could
  // not raise it again afterwards.
  const struct ::rlimit small = {4096, limit.rlim_max};
  // By default this signal ends the process. Ignored, it lets the write past the limit fail with
  // an error the tool can report, so it must be set before the limit is.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto tool = std::make_shared<WriteTool>(root.native(), ToolState(false));
  // 8192 bytes against a limit of 4096, so the write can start but not finish. The limit holds for
  // the whole test process, so it is lifted before anything is checked.
  const auto failed = call_tool(tool, args({{"path", "cut/over.txt"}, {"content", std::string(8192, 'x')}}));
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, previous);
  EXPECT_TRUE(failed.error) << failed.text;
  // The directory made for the file stays; neither the file nor a temporary may be in it.
  EXPECT_TRUE(fs::is_empty(root / "cut"));
}

// A named pipe (or socket) in the project must not hang read or edit: each
// call runs in a child, which a bound ends should it wait for a writer that
// never comes. Nothing is opened for real or replaced.
TEST(FileTools, NamedPipesAndSocketsAreRefusedWithoutWaiting) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  fs::create_directories(root / "sub");
  // The target is relative to the link's own directory, so it leads to the pipe in the root. The
  // refusal is expected to name the link, as the caller did.
  fs::create_symlink("../pipe", root / "sub/link");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (root / "sock").string();
  // The field is a short fixed array. Being strictly shorter leaves room for the final NUL, which
  // the copy below includes.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding is what creates the socket's file; nothing needs to listen on it for the refusal.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Follows the quoted name in each row. The line feed at the end belongs to what the child
  // prints, not to the tool's message.
  const std::string pipe_refusal =
      " is a named pipe (FIFO), not a regular file; read and edit work on regular files only.\n";
  struct Case {
    // The child's arguments: the tool, the root, the path and, for write, the number of bytes.
    std::vector<std::string> call;
    std::string printed;
  };
  const Case cases[] = {
      {{"read", root.native(), "pipe"}, "'pipe'" + pipe_refusal},
      {{"edit", root.native(), "pipe"}, "'pipe'" + pipe_refusal},
      {{"read", root.native(), "sub/link"}, "'sub/link'" + pipe_refusal},
      {{"read", root.native(), "sock"},
       "'sock' is a socket, not a regular file; read and edit work on regular files only.\n"},
      {{"write", root.native(), "pipe", "5"},
       "File 'pipe' already exists. Use edit for targeted changes, or delete and recreate if a full rewrite is "
       "needed.\n"},
  };
  for (const auto& c : cases) {
    const auto printed = testing::run_within(FILE_TOOL_CHILD, c.call, std::chrono::seconds(60));
    // Stops at the first child that overruns its 60 seconds: there is no output to compare, and
    // each further row could take as long again.
    ASSERT_TRUE(printed.has_value()) << c.call[0] << " " << c.call[2] << " did not end";
    EXPECT_EQ(*printed, c.printed) << c.call[0] << " " << c.call[2];
  }
  ::close(sock);
  struct ::stat st {};
  // lstat looks at the entry itself without opening it, so a link or a regular file put in the
  // pipe's place by the refused write would show.
  ASSERT_EQ(::lstat((root / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace agent::tools::files
