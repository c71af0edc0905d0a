#include "base/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/ids.h"
#include "base/utf8.h"
#include "base/write_file.h"

namespace base {
namespace {
namespace fs = std::filesystem;

std::string read_or_missing(const fs::path& p) { return read_file(p).value_or("<missing>"); }

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
  const fs::path dir = fs::temp_directory_path() / ("aw-" + new_uuid_v4());
  fs::create_directories(dir);
  const fs::path target = dir / "state.json";
  ASSERT_TRUE(atomic_write(target, "first"));
  ASSERT_TRUE(atomic_write(target, "second"));
  EXPECT_EQ(*read_file(target), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_FALSE(atomic_write(dir / "missing" / "x", "y"));
  fs::remove_all(dir);
}

// One write beneath a directory descriptor, as each caller asks for it.
TEST(WriteFileAt, WritesThenRenamesAsAsked) {
  const fs::path dir = fs::temp_directory_path() / ("wfa-" + new_uuid_v4());
  fs::create_directories(dir);
  const mode_t umask_was = ::umask(022);
  struct Case {
    const char* name;
    std::string file;
    std::function<void(const fs::path&)> before;
    WriteAt how;
    int want_errno;        // 0: written
    std::string want;      // what `file` holds afterwards
    mode_t want_mode = 0;  // checked when not 0
  };
  const auto put = [](const std::string& text) { return [text](const fs::path& p) { std::ofstream(p) << text; }; };
  const std::string long_name(NAME_MAX, 'n');
  const Case cases[] = {
      {"a new file", "new.txt", nullptr, {}, 0, "bytes", 0644},
      {"over an existing file", "old.txt", put("old"), {}, 0, "bytes"},
      {"synced", "synced.txt", put("old"), {.sync = true}, 0, "bytes"},
      {"created 0666 less the umask", "open.txt", nullptr, {.create_mode = 0666}, 0, "bytes", 0644},
      {"the mode of the file it replaces", "script.sh", put("old"), {.mode = 0750}, 0, "bytes", 0750},
      {"never over an existing name when asked", "kept.txt", put("old"), {.replace = false}, EEXIST, "old"},
      {"a new name when asked not to replace", "fresh.txt", nullptr, {.replace = false}, 0, "bytes"},
      {"a link at the name is replaced, not followed",
       "link",
       [&](const fs::path& p) {
         std::ofstream(dir / "pointed") << "pointed";
         fs::create_symlink(dir / "pointed", p);
       },
       {},
       0,
       "bytes"},
      {"onto a directory", "adir", [](const fs::path& p) { fs::create_directory(p); }, {}, EISDIR, "<dir>"},
      {"a name at the length limit", long_name, nullptr, {}, 0, "bytes"},
  };
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir / c.file;
    if (c.before) c.before(target);
    auto wrote = write_file_at(dir_fd, c.file, "bytes", c.how);
    if (c.want_errno == 0) {
      EXPECT_TRUE(wrote) << wrote.error().error.message();
    } else {
      ASSERT_FALSE(wrote);
      EXPECT_EQ(wrote.error().error.value(), c.want_errno);
      EXPECT_EQ(wrote.error().step, WriteAtFailure::Step::kRename);
    }
    EXPECT_EQ(fs::is_directory(target) ? "<dir>" : read_file(target).value_or("<missing>"), c.want);
    if (c.want_mode != 0) {
      EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(c.want_mode));
    }
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_FALSE(is_temporary_sibling(e.path().filename().string())) << e.path();
    }
  }
  EXPECT_EQ(read_or_missing(dir / "pointed"), "pointed");
  ::close(dir_fd);
  ::umask(umask_was);
  fs::remove_all(dir);
}

TEST(AtomicWrite, TemporaryNamesAreRecognised) {
  const std::string made = temporary_sibling_name("data.bin");
  // Cut to the name limit, at a character boundary, still recognised.
  const std::string long_name = std::string(NAME_MAX - 2, 'x') + "\xC3\xA9";
  const std::string bounded = bounded_temporary_sibling_name(long_name);
  EXPECT_LE(bounded.size(), static_cast<size_t>(NAME_MAX));
  EXPECT_TRUE(is_temporary_sibling(bounded));
  EXPECT_TRUE(base::is_valid_utf8(bounded)) << bounded;
  EXPECT_TRUE(made.starts_with(".data.bin.nivra-tmp-"));
  EXPECT_TRUE(is_temporary_sibling(made));
  struct Case {
    std::string_view name;
    bool temporary;
  };
  const Case cases[] = {
      {".a.nivra-tmp", true},   {".a.b.nivra-tmp-x", true}, {"a.nivra-tmp", false},
      {".nivra-tmp", false},    {".a.nivra-tmp-", false},   {".a.nivra-tmp.txt", false},
      {".a.nivra-tmpx", false}, {"plain.txt", false},       {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_temporary_sibling(c.name), c.temporary) << c.name;
}

TEST(PathSegments, PlainSegmentsOnly) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {{"sess-1", true},
                        {"", false},
                        {".", false},
                        {"..", false},
                        {"a/b", false},
                        {"a\\b", false},
                        {"a\nb", false},
                        {std::string("a\0b", 3), false},
                        {"..a", false},
                        {"é", true},
                        {"a.b", true},
                        {"3f2a-77b0", true},
                        {"a\x7f", false},
                        {".nivra", false},
                        {".git", false},
                        {".hidden", false},
                        {"a.", true},
                        // not trimmed: spaces are part of a name, and " .. " names no parent
                        {" abc ", true},
                        {" .. ", true}};
  for (const auto& c : cases) EXPECT_EQ(is_plain_segment(c.id), c.ok) << c.id;
}

TEST(PathSegments, StrictlyBelow) {
  EXPECT_TRUE(is_strictly_below("/r/sessions", "/r/sessions/a"));
  EXPECT_TRUE(is_strictly_below("/r/sessions/", "/r/sessions/a/b"));
  EXPECT_FALSE(is_strictly_below("/r/sessions", "/r/sessions"));
  EXPECT_FALSE(is_strictly_below("/r/sessions", "/r/sessions/."));
  EXPECT_FALSE(is_strictly_below("/r/sessions", "/r/sessions/../x"));
  EXPECT_FALSE(is_strictly_below("/r/sessions", "/r/sessionsx"));
}

TEST(Ids, UuidV4Shape) {
  const std::string u = new_uuid_v4();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_NE(u, new_uuid_v4());
}

}  // namespace
}  // namespace base
