// The walker against real git: on a table of trees, the files it yields are
// what `git ls-files --others --cached --exclude-standard` lists, less what
// the walker always skips (node_modules and target directories) and plus
// what git never lists (the .git directory). Then the walker's own rules:
// depth, the start entry, links, .ignore precedence, unreadable directories.
#include "agent/tools/files/walk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged_child.h"

namespace agent::tools::files {
namespace {

namespace fs = std::filesystem;

// Parent directories are made on the way, so a table may list files in any order. The stream is a
// temporary that closes at the end of its statement, so the content is in the file before a walk
// starts.
void put(const fs::path& root, const std::string& relative, const std::string& content = "x\n") {
  const fs::path path = root / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Keeps only the command's output, so a command that fails shows up here through what it printed.
std::string run_command(const std::string& command) { return test_support::run_command(command).output; }

// git with no global or system configuration, so only the tree's own rules count.
std::string git(const fs::path& dir, const std::string& args) {
  // env -i empties the environment, so no GIT_ variable of the caller can point git at another
  // repository. Error text is thrown away to keep it out of a parsed listing. The directory stands
  // in single quotes, so its path must not contain one.
  return run_command("cd '" + dir.string() +
                     "' && env -i PATH=/usr/bin:/bin HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 "
                     "GIT_CONFIG_GLOBAL=/dev/null git " +
                     args + " 2>/dev/null");
}

// -z ends each name with a NUL and leaves it unquoted, so names such as "space " and "#hash"
// arrive byte for byte. With "a\0b\0" the loop takes a at 0, b at 2, and stops at 4, the size.
std::set<std::string> git_listing(const fs::path& dir) {
  std::set<std::string> out;
  const std::string listed = git(dir, "ls-files -z --others --cached --exclude-standard");
  size_t pos = 0;
  while (pos < listed.size()) {
    const size_t end = listed.find('\0', pos);
    out.insert(listed.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Looks at the parent parts alone, because the skip rule is for directories: "target/debug/app" is
// under one, while the file "src/target" and a link named "node_modules" are not. The comparison
// is case-sensitive, so "Target/x" stays.
bool under_skipped_directory(const std::string& relative) {
  for (const auto& part : fs::path(relative).parent_path()) {
    if (part == "node_modules" || part == "target") return true;
  }
  return false;
}

// Every non-directory entry below the start, as a path relative to it.
std::set<std::string> walked_files(const fs::path& root, std::optional<size_t> max_depth = std::nullopt) {
  std::set<std::string> out;
  Walk walk = gitignore_walker(root.string(), max_depth);
  while (auto item = walk.next()) {
    // Error items are passed over here; a test that cares about them must read the walk itself.
    // Links stay in, since their type is not Dir.
    const auto* entry = std::get_if<WalkEntry>(&*item);
    if (entry == nullptr || entry->depth == 0 || entry->type == EntryType::Dir) continue;
    // The extra one drops the slash: with root "/t/repo", seven characters, "/t/repo/src/a" is cut
    // at 8 and gives "src/a". The root must therefore not end in a slash.
    out.insert(entry->path.substr(root.string().size() + 1));
  }
  return out;
}

// One row of the table. Link targets are stored as written, so a relative one is resolved from the
// link's own directory, and it need not exist.
struct Tree {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // path, content
  std::vector<std::pair<std::string, std::string>> links;  // path, target
  std::string exclude;                                     // lines for .git/info/exclude
};

TEST(GitignoreWalker, YieldsWhatGitListsOnATableOfTrees) {
  // In the first row, "*.log" hides a.log, "!keep.log" brings keep.log back, and the nearer
  // src/.gitignore brings back src/x.log. Its "generated.c" has no slash, so it also hides
  // src/deep/generated.c but not other/generated.c, which lies outside src. "build/" matches
  // directories only, so build/out.o goes and the file docs/build stays.
  const std::vector<Tree> trees = {
      {"nested ignore files and negation",
       {{".gitignore", "*.log\n!keep.log\nbuild/\n"},
        {"a.log", ""},
        {"keep.log", ""},
        {"src/main.c", ""},
        {"src/.gitignore", "generated.c\n!*.log\n"},
        {"src/generated.c", ""},
        {"src/deep/generated.c", ""},
        {"src/x.log", ""},
        {"other/generated.c", ""},
        {"build/out.o", ""},
        {"src/build/out.o", ""},
        {"docs/build", "a file named build"}},
       {},
       ""},
      {"anchored and directory-only patterns",
       {{".gitignore", "/top.txt\ndoc/*.txt\nlogs/\n/only_root/\n"},
        {"top.txt", ""},
        {"sub/top.txt", ""},
        {"doc/a.txt", ""},
        {"doc/sub/b.txt", ""},
        {"sub/doc/a.txt", ""},
        {"logs/x", ""},
        {"sub/logs/y", ""},
        {"logs2/z", ""},
        {"only_root/f", ""},
        {"sub/only_root/f", ""}},
       {},
       ""},
      {"double stars, classes, escapes and trailing spaces",
       {{".gitignore", "**/cache\na/**/z.txt\nlib/**\nfile[0-9].txt\n[!b]ar.md\n\\#hash\nspace\\ \ntrail   \n*.b?k\n"},
        {"cache/x", ""},
        {"p/q/cache/x", ""},
        {"a/z.txt", ""},
        {"a/b/c/z.txt", ""},
        {"lib/x/y", ""},
        {"libx/y", ""},
        {"file1.txt", ""},
        {"filex.txt", ""},
        {"car.md", ""},
        {"bar.md", ""},
        {"#hash", ""},
        {"space ", ""},
        {"space", ""},
        {"trail", ""},
        {"x.bak", ""},
        {"x.bk", ""},
        {"d/x.b/k", ""}},
       {},
       ""},
      {"node_modules, target and the exclude file",
       {{".gitignore", "# a comment\n\n"},
        {"node_modules/pkg/index.js", ""},
        {"sub/node_modules/a.js", ""},
        {"target/debug/app", ""},
        {"Target/x", ""},
        {"node_modules2/x", ""},
        {"src/target", "a file named target"},
        {"private.txt", ""},
        {"sub/private.txt", ""},
        {"notes.md", ""}},
       {},
       "private.txt\n"},
      {"re-including below an ignored directory is impossible",
       {{".gitignore", "out/\n!out/keep.txt\n*.tmp\n!/important.tmp\n"},
        {"out/keep.txt", ""},
        {"important.tmp", ""},
        {"sub/important.tmp", ""},
        {"x.tmp", ""}},
       {},
       ""},
      {"symlinks are listed, never followed",
       {{"real/file.txt", ""}, {".gitignore", "ignored_link\n"}},
       {{"dir_link", "real"},
        {"file_link", "real/file.txt"},
        {"dangling", "nowhere"},
        {"ignored_link", "real"},
        {"node_modules", "real"}},
       ""},
  };
  for (const auto& tree : trees) {
    SCOPED_TRACE(tree.name);
    // Each row gets a fresh directory, so no rule or file of one tree reaches the next.
    test_support::TempDir dir;
    const fs::path root = dir.path() / "repo";
    fs::create_directories(root);
    // git init has to come before the exclude lines, since it makes the .git directory they are
    // written into. Nothing is ever added to the index, so the listing comes from --others.
    git(root, "init -q");
    for (const auto& [path, content] : tree.files) put(root, path, content);
    // Links come after the files because create_symlink, unlike put, makes no parent directories.
    for (const auto& [path, target] : tree.links) fs::create_symlink(target, root / path);
    // Appending keeps whatever git init already put in the file.
    if (!tree.exclude.empty()) std::ofstream(root / ".git/info/exclude", std::ios::app) << tree.exclude;

    std::set<std::string> expected;
    // git does list files below node_modules and target when no rule ignores them, so they are
    // taken out of its answer before the comparison.
    for (const auto& path : git_listing(root)) {
      if (!under_skipped_directory(path)) expected.insert(path);
    }
    // A git that is absent or fails gives an empty listing; this stops the row there instead of
    // comparing against nothing.
    ASSERT_FALSE(expected.empty());
    std::set<std::string> got;
    for (const auto& path : walked_files(root)) {
      // The slash matters: ".git/" drops the repository's own files but keeps ".gitignore", which
      // git lists too.
      if (!path.starts_with(".git/")) got.insert(path);
    }
    EXPECT_EQ(got, expected);
  }
}

TEST(GitignoreWalker, ALinkedGitDirectoryGivesNoExcludeFile) {
  test_support::TempDir dir;
  // The exclude file behind the link would hide secret.txt if it were read, so the file's presence
  // in the result shows that it was not.
  put(dir.path(), "elsewhere/info/exclude", "secret.txt\n");
  put(dir.path(), "tree/secret.txt");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "tree/.git");
  EXPECT_EQ(walked_files(dir.path() / "tree"), (std::set<std::string>{".git", "secret.txt"}));
}

TEST(GitignoreWalker, GitDirectoryIsWalkedLikeAnyHiddenDirectory) {
  test_support::TempDir dir;
  // No git init here: a plain directory with the name .git is enough for the walk.
  put(dir.path(), ".git/config");
  put(dir.path(), ".env");
  const auto files = walked_files(dir.path());
  EXPECT_TRUE(files.contains(".git/config"));
  EXPECT_TRUE(files.contains(".env"));
}

TEST(GitignoreWalker, DotIgnoreDecidesOverGitignoreAndTheNearestFileDecides) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  // At the top, .gitignore hides a.gen, while .ignore brings back keep.gen and hides secret. In
  // sub, the nearer .gitignore brings back b.gen and .ignore hides c.txt. In sub/deeper, c.txt
  // stays hidden because .ignore outranks even a nearer .gitignore, but c2.txt returns because
  // there the nearer .ignore speaks.
  put(root, ".gitignore", "*.gen\n");
  put(root, ".ignore", "!keep.gen\nsecret\n");
  put(root, "a.gen");
  put(root, "keep.gen");
  put(root, "secret");
  put(root, "sub/.gitignore", "!*.gen\n");
  put(root, "sub/b.gen");
  put(root, "sub/.ignore", "*.txt\n");
  put(root, "sub/c.txt");
  put(root, "sub/deeper/.gitignore", "!c.txt\n");  // a .gitignore cannot undo a .ignore rule
  put(root, "sub/deeper/c.txt");
  put(root, "sub/deeper/.ignore", "!c2.txt\n");
  put(root, "sub/deeper/c2.txt");
  const std::set<std::string> expected = {".gitignore",
                                          ".ignore",
                                          "keep.gen",
                                          "sub/.gitignore",
                                          "sub/b.gen",
                                          "sub/.ignore",
                                          "sub/deeper/.gitignore",
                                          "sub/deeper/.ignore",
                                          "sub/deeper/c2.txt"};
  EXPECT_EQ(walked_files(root), expected);
  // rg honours the same files the same way.
  const std::string rg =
      run_command("cd '" + root.string() +
                  "' && rg --files --hidden --no-require-git --no-ignore-global --no-ignore-parent | sort");
  // The flags above make rg list dot files, obey .gitignore outside a repository, and disregard
  // global rules and those of directories above the tree. Its answer comes as one path per line,
  // each ended by a newline.
  std::set<std::string> rg_files;
  size_t pos = 0;
  while (pos < rg.size()) {
    const size_t end = rg.find('\n', pos);
    rg_files.insert(rg.substr(pos, end - pos));
    pos = end + 1;
  }
  EXPECT_EQ(rg_files, expected);
}

TEST(GitignoreWalker, StartEntryDepthAndOrder) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "target";  // a start named target is walked
  put(root, ".gitignore", "*\n");               // and never skipped by its own rules
  put(root, "a/b/c.txt");
  put(root, "a/node_modules/x.js");
  put(root, "f.txt");

  std::vector<std::pair<std::string, size_t>> seen;
  Walk walk = gitignore_walker(root.string(), std::nullopt);
  while (auto item = walk.next()) {
    // Checked before std::get, which would throw on an error item.
    ASSERT_TRUE(std::holds_alternative<WalkEntry>(*item));
    const auto& e = std::get<WalkEntry>(*item);
    seen.emplace_back(e.path, e.depth);
  }
  ASSERT_EQ(seen.size(), 1u);  // "*" hides every child
  // The start comes back with the path it was given and depth 0.
  EXPECT_EQ(seen[0], std::make_pair(root.string(), size_t{0}));

  // With the ignore file gone, a second walk of the same tree can show its order and depths.
  fs::remove(root / ".gitignore");
  std::vector<std::string> order;
  std::map<std::string, size_t> depth;
  Walk all = gitignore_walker(root.string(), std::nullopt);
  while (auto item = all.next()) {
    const auto& e = std::get<WalkEntry>(*item);
    // The slash is kept this time, so the start becomes "" and its children "/a" and "/f.txt".
    order.push_back(e.path.substr(root.string().size()));
    depth[order.back()] = e.depth;
  }
  // Depth first: a directory comes right before its own contents.
  auto at = [&](const std::string& p) { return std::find(order.begin(), order.end(), p) - order.begin(); };
  EXPECT_EQ(order.front(), "");
  // Being exactly one further on holds only because a/node_modules is skipped, leaving b as the
  // sole child of a. The order of siblings a and f.txt is left open.
  EXPECT_EQ(at("/a/b"), at("/a") + 1);
  EXPECT_EQ(at("/a/b/c.txt"), at("/a/b") + 1);
  EXPECT_EQ(order.size(), 5u);  // start, a, a/b, a/b/c.txt, f.txt: no node_modules
  EXPECT_EQ(depth["/a/b/c.txt"], 3u);

  std::set<std::string> shallow;
  // A maximum of 1 gives the start and its direct children: /a is listed but not entered.
  Walk one = gitignore_walker(root.string(), 1);
  while (auto item = one.next()) shallow.insert(std::get<WalkEntry>(*item).path.substr(root.string().size()));
  EXPECT_EQ(shallow, (std::set<std::string>{"", "/a", "/f.txt"}));
}

TEST(GitignoreWalker, FileAndMissingStarts) {
  test_support::TempDir dir;
  put(dir.path(), "one.txt", "hello");
  // A start that is a file gives one entry and then the end.
  Walk file = gitignore_walker((dir.path() / "one.txt").string(), std::nullopt);
  auto first = file.next();
  ASSERT_TRUE(first);
  const auto& entry = std::get<WalkEntry>(*first);
  EXPECT_EQ(entry.type, EntryType::File);
  EXPECT_EQ(entry.depth, 0u);
  EXPECT_EQ(entry.file_name(), "one.txt");
  // "hello" was written without a newline, hence five bytes.
  EXPECT_EQ(entry.metadata()->st_size, 5);
  auto fd = entry.open(O_RDONLY);
  ASSERT_TRUE(fd);
  EXPECT_EQ(*base::read_all(fd->get()), "hello");
  EXPECT_FALSE(file.next());

  // A start that does not exist gives one error item and then the end, so a caller can tell it
  // from an empty tree.
  Walk missing = gitignore_walker((dir.path() / "nope").string(), std::nullopt);
  auto err = missing.next();
  ASSERT_TRUE(err);
  ASSERT_TRUE(std::holds_alternative<WalkError>(*err));
  EXPECT_EQ(std::get<WalkError>(*err).code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(missing.next());
}

// A FIFO named like an ignore file is no ignore file: the walk never opens
// it (it would wait there for a writer for ever).
TEST(GitignoreWalker, AFifoNamedLikeAnIgnoreFileIsNeverWaitedOn) {
  test_support::TempDir dir;
  put(dir.path(), "a.txt");
  put(dir.path(), "sub/b.txt");
  // These come after the put calls because mkfifo needs sub to exist.
  for (const char* name : {".gitignore", ".ignore", "sub/.gitignore"}) {
    ASSERT_EQ(::mkfifo((dir.path() / name).c_str(), 0600), 0);
  }
  // The walk runs on its own thread so that this one can time it. The launch policy is needed: a
  // deferred task would not start until asked for, and wait_for would never report it ready.
  auto walked = std::async(std::launch::async, [&] { return walked_files(dir.path()); });
  if (walked.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Lets the stuck opens go, so that the test ends with its failure.
    while (walked.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      for (const char* name : {".gitignore", ".ignore", "sub/.gitignore"}) {
        // A non-blocking open for writing fails at once when nobody is reading, so this loop
        // cannot get stuck itself. When the walk is waiting in its open, this one succeeds and
        // releases it. The loop repeats because the walk may then stop at the next FIFO, and the
        // future's destructor would wait for a thread still stuck.
        const int fd = ::open((dir.path() / name).c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
    FAIL() << "the walk waited on a FIFO";
  }
  // The FIFOs are still listed as entries, since they are not directories.
  EXPECT_EQ(walked.get(), (std::set<std::string>{".gitignore", ".ignore", "a.txt", "sub/.gitignore", "sub/b.txt"}));
}

// Root reads every directory, so the unreadable one is walked in a child
// that has given up its privileges in a user namespace of its own.
TEST(GitignoreWalker, UnreadableDirectoryIsAnErrorItemAndTheWalkGoesOn) {
  test_support::TempDir dir;
  // The child may run as another user, so each directory it must pass through is opened to all.
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path root = dir.path() / "tree";
  put(root, "before.txt");
  put(root, "locked/secret.txt");
  put(root, "z/after.txt");
  fs::permissions(root, fs::perms::all);
  fs::permissions(root / "z", fs::perms::all);
  // Closed last, after its file has been written.
  fs::permissions(root / "locked", fs::perms::none);

  // The walk's items come back as text and are checked here in the parent.
  const std::string out = test_support::in_unprivileged_child([&] {
    std::string text;
    Walk walk = gitignore_walker(root.string(), std::nullopt);
    while (auto item = walk.next()) {
      if (const auto* e = std::get_if<WalkEntry>(&*item)) {
        text += "entry " + e->path.substr(root.string().size()) + "\n";
      } else {
        const auto& error = std::get<WalkError>(*item);
        text += "error " + error.path.substr(root.string().size()) + " " + std::to_string(error.code.value()) + "\n";
      }
    }
    return text;
  });
  // Reopened before the assertions, since a failing ASSERT leaves the test at once and the tree
  // must still be removable.
  fs::permissions(root / "locked", fs::perms::owner_all);
  ASSERT_NE(out, "child failed") << "could not drop privileges";
  // The locked directory appears twice: as an entry, because its parent could be read, and as an
  // error, because its own contents could not.
  EXPECT_NE(out.find("entry /locked\n"), std::string::npos) << out;
  EXPECT_NE(out.find("error /locked " + std::to_string(EACCES) + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  // A sibling directory's file shows that the error did not end the walk.
  EXPECT_NE(out.find("entry /z/after.txt\n"), std::string::npos) << out;
  EXPECT_NE(out.find("entry /before.txt\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace agent::tools::files
