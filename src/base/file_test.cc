#include "base/file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/ids.h"

namespace base {
namespace {
namespace fs = std::filesystem;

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

TEST(AtomicWrite, TemporaryNamesAreRecognised) {
  const std::string made = temporary_sibling_name("data.bin");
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
