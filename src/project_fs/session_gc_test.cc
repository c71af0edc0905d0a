/*
 * Checks how a project id is read out of a session key, and how the store of clone completions
 * behaves in memory and as a JSON file. The key cases are a plain table. The store tests run in a
 * fresh temporary directory, one taking a store through update, save, reload and removal, the
 * other feeding hand-written text to the loader.
 */
#include "project_fs/session_gc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace project_fs::session_gc {
namespace {

TEST(SessionGcTest, ProjectIdFromSessionKey) {
  // The id is what precedes the first colon, trimmed but with its case kept, so "a:b:c" gives "a".
  // A blank id gives nothing, nor does a "topic" segment in any case, even after a project:
  // "proj:Topic:abc".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"proj-1:sess-9", "proj-1"},
      {"  Proj-1 : x ", "Proj-1"},
      {"topic:abc", std::nullopt},
      {"TOPIC:abc", std::nullopt},
      {"proj:Topic:abc", std::nullopt},
      {"plain-key", std::nullopt},
      {":abc", std::nullopt},
      {"  :abc", std::nullopt},
      {"a:b:c", "a"},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(parse_project_id_from_session_key(key), expected) << key;
}

}  // namespace
}  // namespace project_fs::session_gc

namespace project_fs::session_gc {
namespace {

TEST(SessionCloneCompletions, LoadUpsertRemoveAndSave) {
  test_support::TempDir dir;
  const auto path = dir.path() / ".nivra/session_clone_completions.json";
  // Nothing has been written yet: a missing file loads as an empty store, not as an error.
  auto empty = load_session_clone_completions(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());

  SessionCloneCompletionStore store;
  upsert_completion_entry(store, "p1", "s1", 10);
  upsert_completion_entry(store, "p1", "s1", 20);
  upsert_completion_entry(store, "p2", "s1", 30);
  upsert_completion_entry(store, "a/b", "c", 40);
  upsert_completion_entry(store, "a", "b/c", 50);  // the same joined key
  // Five upserts leave three entries: 20 replaces 10, and 50 replaces 40 because both pairs join
  // to "a/b/c". The order is not sorted by key, or "a/b/c" would come first.
  ASSERT_EQ(store.entries.size(), 3u);
  EXPECT_EQ(store.entries[0].completed_at_unix, 20u);
  EXPECT_EQ(store.entries[2].completed_at_unix, 50u);
  // The test never makes .nivra itself, so saving has to create the parent directory.
  ASSERT_TRUE(save_session_clone_completions(path, store));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".nivra/session_clone_completions.json.tmp"));
  auto loaded = load_session_clone_completions(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->entries, store.entries);

  EXPECT_TRUE(remove_completion_entry(store, "p1", "s1"));
  EXPECT_FALSE(remove_completion_entry(store, "p1", "s1"));
  SessionCloneCompletionStore none;
  // The removal above changed only memory; this save replaces the three entries still on disk.
  ASSERT_TRUE(save_session_clone_completions(path, none));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Pins the exact bytes: two-space indent and no newline at the end.
  EXPECT_EQ(text, "{\n  \"entries\": []\n}");
  // Five seconds before the epoch clamps to 0 instead of wrapping to a huge unsigned value.
  EXPECT_EQ(system_time_to_unix(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
}

TEST(SessionCloneCompletions, ReadingToleratesExtrasAndRefusesGaps) {
  test_support::TempDir dir;
  const auto path = dir.path() / "c.json";
  // The flag says whether loading succeeds. Empty text and a missing "entries" pass as an empty
  // store, and unknown fields are ignored at both levels, but an entry without its time or a
  // repeated "entries" is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{}", true},
      {"", true},
      {R"({"entries":[{"project_id":"p","session_id":"s","completed_at_unix":1,"extra":true}],"more":1})", true},
      {R"({"entries":[{"project_id":"p","session_id":"s"}]})", false},
      {R"({"entries":[],"entries":[]})", false},
      {"nope", false},
  };
  for (const auto& [text, ok] : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load.
    std::ofstream(path, std::ios::trunc) << text;
    auto loaded = load_session_clone_completions(path);
    EXPECT_EQ(loaded.has_value(), ok) << text;
    if (!loaded) {
      EXPECT_NE(loaded.error().to_string().find(path.string()), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace project_fs::session_gc
