/*
 * Exercises the checkpoint functions against real files in a temporary directory, with a manual
 * clock so that time stamps can be compared exactly. Tests either write through
 * write_checkpoint_at or drop raw text into the state directory with put, then check the returned
 * record, the files left behind and the captured log messages. A CaptureSink is created after the
 * set-up steps whose messages should not count. The last two tests leave the explicit root behind
 * and go through WORKSPACE_ROOT, the final one by way of the card tools' store.
 */
#include "agent/checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/pause_checkpoints.h"
#include "base/file.h"
#include "config/test_env.h"
#include "runtime/testing.h"
#include "telemetry/capture_sink.h"
#include "tests/support/temp_dir.h"

namespace agent::checkpoint {
namespace {
namespace fs = std::filesystem;

class CheckpointTest : public ::testing::Test {
 protected:
  // Fixes the wall time at a whole second, so a write is expected to stamp exactly 1750000000
  // until a test moves the clock.
  void SetUp() override { clock_.set_wall(base::WallTime(std::chrono::seconds(1'750'000'000))); }

  fs::path dir() const { return root_ / ".nivra" / "agent-state"; }
  // Bypasses the writer, so a test can place files that write_checkpoint_at would not produce,
  // such as broken JSON or names without ".json".
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(dir());
    std::ofstream(dir() / name, std::ios::binary) << text;
  }
  // The smallest shape the parser accepts: the three optional keys are left out. The id goes in
  // unescaped, so it must not hold quotes or backslashes.
  static std::string record(const std::string& session_id) {
    return R"({"session_id":")" + session_id +
           R"(","assistant_message_id":"a","tool_call_id":"t","kind":"ask","updated_at":5})";
  }

  // Must stay above root_, whose initializer calls tmp_.path(); members are initialized in the
  // order of their declaration.
  test_support::TempDir tmp_;
  fs::path root_ = tmp_.path();
  base::ManualClock clock_;
};

PauseCheckpoint sample() {
  PauseCheckpoint c;
  c.session_id = "s1";
  c.assistant_message_id = "am1";
  c.user_message_id = "um1";
  c.tool_call_id = "call_1";
  c.kind = "run_tool";
  // Holds a non-ASCII letter, quotes and a newline, so the round trip covers both text that is
  // written as it is and text that needs escaping.
  c.partial_text = "héllo \"quoted\"\n";
  c.updated_at = 0;
  return c;
}

TEST_F(CheckpointTest, WriteStampsTimeAndWritesPrettyJsonInKeyOrder) {
  telemetry::CaptureSink sink;
  auto path = write_checkpoint_at(root_, sample(), clock_);
  ASSERT_TRUE(path.has_value()) << path.error().to_string();
  EXPECT_EQ(*path, checkpoint_path(root_, "s1"));
  EXPECT_EQ(*path, root_ / ".nivra/agent-state/s1.json");

  auto text = base::read_file(*path);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"session_id\": \"s1\",\n"
            "  \"assistant_message_id\": \"am1\",\n"
            "  \"user_message_id\": \"um1\",\n"
            "  \"tool_call_id\": \"call_1\",\n"
            "  \"kind\": \"run_tool\",\n"
            "  \"partial_text\": \"h\xc3\xa9llo \\\"quoted\\\"\\n\",\n"
            "  \"updated_at\": 1750000000,\n"
            "  \"persisted\": false\n"
            "}");
  EXPECT_EQ(sink.count("wrote pause checkpoint"), 1u);

  auto loaded = load_checkpoint_at(root_, "s1");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  // The loaded record must equal the sample in all fields except updated_at, where the clock's
  // time replaces the 0 the caller passed.
  PauseCheckpoint expected = sample();
  expected.updated_at = 1'750'000'000;
  EXPECT_EQ(**loaded, expected);
  // Only the checkpoint is left in the directory: the temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

// Two writes for one session: the second must win in full. Seven seconds pass between them, so the
// stamp must be 1750000007, which shows that the time is taken afresh at each write.
TEST_F(CheckpointTest, WriteReplacesTheSessionsEarlierCheckpoint) {
  ASSERT_TRUE(write_checkpoint_at(root_, sample(), clock_));
  PauseCheckpoint next = sample();
  next.tool_call_id = "call_2";
  clock_.advance(std::chrono::seconds(7));
  ASSERT_TRUE(write_checkpoint_at(root_, next, clock_));
  auto loaded = load_checkpoint_at(root_, "s1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->tool_call_id, "call_2");
  EXPECT_EQ((*loaded)->updated_at, 1'750'000'007u);
}

TEST_F(CheckpointTest, ClockBeforeTheEpochStampsZero) {
  // Ten seconds before the epoch: unix_seconds clamps the -10 to 0 before the unsigned cast.
  clock_.set_wall(base::WallTime(std::chrono::seconds(-10)));
  ASSERT_TRUE(write_checkpoint_at(root_, sample(), clock_));
  auto loaded = load_checkpoint_at(root_, "s1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->updated_at, 0u);
}

// Rows give a text and whether it must parse. The valid ones show what is tolerated, namely absent
// optional keys and unknown keys, even repeated ones; the others each break one rule.
TEST(ParseCheckpoint, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // Holds the required string keys without braces or updated_at, so that a row can add just the
  // part it is about. A row that lacks one of these keys has to spell out the whole object.
  const std::string base_keys = R"("session_id":"s","assistant_message_id":"a","tool_call_id":"t","kind":"ask")";
  const Case cases[] = {
      {"defaults for optional keys", "{" + base_keys + R"(,"updated_at":1})", true},
      {"extra key is ignored", "{" + base_keys + R"(,"updated_at":1,"tool_name":"ask"})", true},
      {"missing updated_at", "{" + base_keys + "}", false},
      {"missing kind", R"({"session_id":"s","assistant_message_id":"a","tool_call_id":"t","updated_at":1})", false},
      {"missing session_id", R"({"assistant_message_id":"a","tool_call_id":"t","kind":"k","updated_at":1})", false},
      {"duplicate session_id", "{" + base_keys + R"(,"session_id":"x","updated_at":1})", false},
      {"duplicate updated_at", "{" + base_keys + R"(,"updated_at":1,"updated_at":2})", false},
      {"unknown key twice is ignored", "{" + base_keys + R"(,"updated_at":1,"tool_name":"a","tool_name":"b"})", true},
      {"persisted not a bool", "{" + base_keys + R"(,"updated_at":1,"persisted":1})", false},
      {"updated_at negative", "{" + base_keys + R"(,"updated_at":-1})", false},
      {"updated_at a float", "{" + base_keys + R"(,"updated_at":1.5})", false},
      {"updated_at a string", "{" + base_keys + R"(,"updated_at":"1"})", false},
      {"kind null", R"({"session_id":"s","assistant_message_id":"a","tool_call_id":"t","kind":null,"updated_at":1})",
       false},
      {"partial_text a number", "{" + base_keys + R"(,"updated_at":1,"partial_text":3})", false},
      {"an array", "[]", false},
      {"not JSON", "{", false},
      {"trailing text", "{" + base_keys + R"(,"updated_at":1} x)", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_checkpoint(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.name;
  }

  // The largest 64-bit value must come through unchanged; a detour through a signed or
  // floating-point number would lose it. The same record lacks the optional keys, so it also
  // checks their defaults.
  auto parsed = parse_checkpoint("{" + base_keys + R"(,"updated_at":18446744073709551615})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->user_message_id, "");
  EXPECT_EQ(parsed->partial_text, "");
  EXPECT_FALSE(parsed->persisted);
  EXPECT_EQ(parsed->updated_at, UINT64_MAX);
  // Values are taken as they are, without trimming.
  auto spaced = parse_checkpoint(R"({"session_id":" s ","assistant_message_id":"a","tool_call_id":"t",)"
                                 R"("kind":"ask","updated_at":1,"persisted":true})");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->session_id, " s ");
  EXPECT_TRUE(spaced->persisted);
}

// Three outcomes that callers must be able to tell apart: no file is a success holding nullopt,
// while a bad record and an unreadable path are errors.
TEST_F(CheckpointTest, LoadDistinguishesAbsentUnreadableAndInvalid) {
  auto absent = load_checkpoint_at(root_, "nobody");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  put("bad.json", "{\"session_id\": 3}");
  // The number under session_id fails in the first row of the parser's field table, so the message
  // must name that key although other keys are missing too.
  auto invalid = load_checkpoint_at(root_, "bad");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_NE(invalid.error().to_string().find("session_id"), std::string::npos) << invalid.error().to_string();

  // A directory with a checkpoint's name can be opened but not read as a file, so this takes the
  // read-error path rather than the ENOENT one.
  fs::create_directories(dir() / "folder.json");
  EXPECT_FALSE(load_checkpoint_at(root_, "folder").has_value());
}

// The file a.json holds the id "A", so the expected order follows the ids in the records: "A" is
// byte 0x41 and sorts before "b", 0x62.
TEST_F(CheckpointTest, ListReadsOnlyJsonFilesAndSortsBySessionId) {
  put("b.json", record("b"));
  put("a.json", record("A"));
  // None of these may be read: each would log a warning if it were.
  put("c.json.tmp", "garbage");
  put("notes.txt", "garbage");
  // The name is all stem and no extension to std::filesystem, so the listing must pass over it.
  put(".json", "garbage");
  put("D.JSON", "garbage");
  put(".s.json.tmp-1234", "garbage");
  telemetry::CaptureSink sink;
  auto listed = list_checkpoints_at(root_);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].session_id, "A");
  EXPECT_EQ((*listed)[1].session_id, "b");
  EXPECT_EQ(sink.count("skipping invalid pause checkpoint"), 0u);
  EXPECT_EQ(sink.count("failed to read pause checkpoint"), 0u);
}

// Byte order, not alphabetical order: "B" (0x42) precedes "a" (0x61), "a" precedes the longer
// "ab", and the two-byte "é" comes last because 0xC3 is compared as an unsigned value.
TEST_F(CheckpointTest, ListOrdersBytewiseWithPrefixesFirst) {
  for (const char* id : {"b", "ab", "a", "B", "\xc3\xa9"}) put(std::string("f") + id + ".json", record(id));
  auto listed = list_checkpoints_at(root_);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> ids;
  for (const auto& c : *listed) ids.push_back(c.session_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
}

// One good file among two bad ones of different kinds: broken.json is read but does not parse,
// folder.json cannot be read at all. Each must cause its own warning once, and neither may stop
// the listing.
TEST_F(CheckpointTest, ListSkipsBadFilesWithOneWarningEach) {
  put("good.json", record("good"));
  put("broken.json", "{not json");
  fs::create_directories(dir() / "folder.json");
  telemetry::CaptureSink sink;
  auto listed = list_checkpoints_at(root_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].session_id, "good");
  EXPECT_EQ(sink.count("skipping invalid pause checkpoint"), 1u);
  EXPECT_EQ(sink.count("failed to read pause checkpoint"), 1u);
  // The warning must carry the full path, which is how someone reading the log finds the offending
  // file.
  const auto warned = sink.with_message("skipping invalid pause checkpoint");
  ASSERT_EQ(warned.size(), 1u);
  const auto* path = telemetry::find_field(warned[0], "path");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::get<std::string>(path->value()), (dir() / "broken.json").string());
}

TEST_F(CheckpointTest, ListWithoutDirectoryIsEmptyAndOtherDirectoryErrorsFail) {
  auto empty = list_checkpoints_at(root_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // A file where the state directory should be.
  fs::create_directories(root_ / ".nivra");
  // Opening a plain file as a directory gives a "not a directory" error rather than "no such
  // file", so the listing must fail instead of returning an empty list.
  std::ofstream(root_ / ".nivra" / "agent-state") << "x";
  EXPECT_FALSE(list_checkpoints_at(root_).has_value());
}

// Both calls succeed, but the second ends at ENOENT before the log line, so exactly one message is
// expected.
TEST_F(CheckpointTest, ClearTwiceLogsOnlyTheRemoval) {
  ASSERT_TRUE(write_checkpoint_at(root_, sample(), clock_));
  telemetry::CaptureSink sink;
  EXPECT_TRUE(clear_checkpoint_at(root_, "s1").has_value());
  EXPECT_FALSE(fs::exists(checkpoint_path(root_, "s1")));
  EXPECT_TRUE(clear_checkpoint_at(root_, "s1").has_value());
  EXPECT_EQ(sink.count("cleared pause checkpoint"), 1u);
  // No directory at all is fine too.
  EXPECT_TRUE(clear_checkpoint_at(root_ / "elsewhere", "s1").has_value());
}

TEST_F(CheckpointTest, MarkPersistedRewritesOnlyAnExistingCheckpoint) {
  // With no checkpoint the function returns after the load. The missing .nivra directory proves
  // that the write, which would have created it, was not reached.
  ASSERT_TRUE(mark_persisted_at(root_, "s1", clock_).has_value());
  EXPECT_FALSE(fs::exists(root_ / ".nivra"));

  ASSERT_TRUE(write_checkpoint_at(root_, sample(), clock_));
  // Thirty seconds pass before the marking, so the stamp must become 1750000030 while the other
  // fields keep their values.
  clock_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(mark_persisted_at(root_, "s1", clock_).has_value());
  auto loaded = load_checkpoint_at(root_, "s1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE((*loaded)->persisted);
  EXPECT_EQ((*loaded)->updated_at, 1'750'000'030u);
  EXPECT_EQ((*loaded)->tool_call_id, "call_1");

  // A file that exists but is not a valid record must fail, not be treated as absent or
  // overwritten.
  put("bad.json", "[]");
  EXPECT_FALSE(mark_persisted_at(root_, "bad", clock_).has_value());
}

// Neither "not" nor "there" exists, so the write has to create the whole chain of parents, not
// just the last directory.
TEST_F(CheckpointTest, WriteCreatesTheStateDirectories) {
  const fs::path nested = root_ / "not" / "there";
  auto path = write_checkpoint_at(nested, sample(), clock_);
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(fs::is_regular_file(nested / ".nivra/agent-state/s1.json"));
}

// Runs each bad id through the four operations that take one. The victim file must still be there
// afterwards and remain the only checkpoint listed, so no refused call removed or added a record.
TEST_F(CheckpointTest, SessionIdsThatAreNotPlainNamesAreRefusedBeforeAnyFileAccess) {
  // A victim file that a traversal would hit.
  put("victim.json", record("victim"));
  fs::create_directories(root_ / "x");
  // The first id would lead back to victim.json if it were joined to the path. The last one needs
  // the explicit length 3, since a plain literal would end at the NUL and become the valid id "a".
  const std::string ids[] = {"../agent-state/victim", "a/b", "a\\b", "..", ".", "", std::string("a\0b", 3)};
  for (const std::string& id : ids) {
    PauseCheckpoint c = sample();
    c.session_id = id;
    EXPECT_FALSE(write_checkpoint_at(root_, c, clock_).has_value()) << id;
    EXPECT_FALSE(load_checkpoint_at(root_, id).has_value()) << id;
    EXPECT_FALSE(mark_persisted_at(root_, id, clock_).has_value()) << id;
    EXPECT_FALSE(clear_checkpoint_at(root_, id).has_value()) << id;
  }
  EXPECT_TRUE(fs::exists(dir() / "victim.json"));
  auto listed = list_checkpoints_at(root_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

// These variants take neither root nor clock. The root must follow WORKSPACE_ROOT, and the stamp
// comes from the system clock, so only the path and the file's existence are checked.
TEST_F(CheckpointTest, OperationsWithoutRootUseTheWorkspaceRoot) {
  config::test::ScopedEnv env;
  env.set("WORKSPACE_ROOT", root_.string());
  auto path = write_checkpoint(sample());
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, checkpoint_path(root_, "s1"));
  EXPECT_TRUE(fs::exists(*path));
  EXPECT_TRUE(clear_checkpoint("s1").has_value());
  EXPECT_FALSE(fs::exists(*path));
}

// The card tools' store: a paused card's checkpoint under the workspace root,
// gone once the session's card is answered; a root that cannot be written is
// an error the card hears of.
TEST_F(CheckpointTest, TheCardToolsStoreWritesAndClearsTheSessionsFile) {
  config::test::ScopedEnv env;
  env.set("WORKSPACE_ROOT", root_.string());
  std::shared_ptr<tools::PauseCheckpoints> store = workspace_checkpoints();
  tools::PausedCall call{tools::RunIds{"s1", "am1", "um1"}, "tc-1", "ask"};
  auto written = runtime::testing::run([&]() { return store->write(call); });
  ASSERT_TRUE(written) << written.error().to_string();
  auto loaded = load_checkpoint_at(root_, "s1");
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->assistant_message_id, "am1");
  EXPECT_EQ((*loaded)->user_message_id, "um1");
  EXPECT_EQ((*loaded)->tool_call_id, "tc-1");
  EXPECT_EQ((*loaded)->kind, "ask");
  EXPECT_EQ((*loaded)->partial_text, "");
  EXPECT_FALSE((*loaded)->persisted);
  runtime::testing::run([&]() { return store->clear("s1"); });
  EXPECT_FALSE(fs::exists(checkpoint_path(root_, "s1")));

  // A file where the state directory belongs.
  std::ofstream(root_ / "blocked") << "x";
  // The root is itself a plain file, so no directory can be created under it and the write must
  // report an error.
  WorkspaceCheckpoints blocked(root_ / "blocked");
  EXPECT_FALSE(runtime::testing::run([&]() { return blocked.write(call); }));
  // The session id check must hold on this route too: "../s1" names a place outside the state
  // directory.
  tools::PausedCall escaping{tools::RunIds{"../s1", "am1", "um1"}, "tc-1", "ask"};
  EXPECT_FALSE(runtime::testing::run([&]() { return store->write(escaping); }));
}

}  // namespace
}  // namespace agent::checkpoint
