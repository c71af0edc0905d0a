// ProjectFs against the fake manager and its stateful file store: a project
// pulled into main, sessions copied, changes on either or both sides merged
// back, uploaded and marked deleted, and the session mirroring the new main.
#include "project_fs/project_fs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "project_fs/hash_map.h"
#include "project_fs/pending_changes.h"
#include "project_fs/project_fs_test_support.h"
#include "project_fs/session_gc.h"
#include "project_fs/tree_hash.h"
#include "telemetry/capture_sink.h"

namespace project_fs {
namespace {

using testing::path_exists;
using testing::read_file;
using testing::write_file;

class ProjectFsTest : public ::testing::Test, public testing::ProjectFsFixture {
 protected:
  std::map<std::string, std::string> uploads_by_path(bool conflicts) const {
    std::map<std::string, std::string> out;
    for (const auto& u : store_.uploads()) {
      if (u.is_conflict == conflicts) out[u.path] = u.content;
    }
    return out;
  }
  HashMap baseline(const std::string& s) const {
    auto m = load_hash_map(session_base_path(main(), s));
    EXPECT_TRUE(m && m->has_value());
    return m && m->has_value() ? **m : HashMap{};
  }
  HashMap tree(const std::filesystem::path& dir) const {
    TreeHashCache cache;
    return hash_tree_blocking(dir, cache).value();
  }
};

TEST_F(ProjectFsTest, InitPullsMainCopiesTheSessionAndStoresItsBaseline) {
  store_.put("p1", "README.md", "hello\n");
  store_.put("p1", "src/app.py", "print(1)\n");
  store_.mark_deleted("p1", "gone.txt");

  auto context = init("s1");
  ASSERT_TRUE(context) << context.error().to_string();
  EXPECT_TRUE(context->clone_initialized);
  EXPECT_EQ(context->file_system_type, "regular");
  EXPECT_EQ(context->session_dir, session("s1"));
  EXPECT_EQ(read_file(main() / "src/app.py"), "print(1)\n");
  EXPECT_EQ(read_file(session("s1") / "README.md"), "hello\n");
  EXPECT_FALSE(path_exists(main() / "gone.txt"));
  EXPECT_FALSE(path_exists(session("s1") / ".nivra"));
  EXPECT_FALSE(path_exists(main() / ".nivra/sessions/.s1.nivra-copy"));
  EXPECT_EQ(baseline("s1"), tree(main()));
  EXPECT_EQ(load_hash_map(store_sync_path(main())).value(), std::optional<HashMap>(tree(main())));

  // A second init refreshes the existing copy instead of copying again.
  write_file(session("s1") / "mine.txt", "session work\n");
  auto again = init("s1");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(again->clone_initialized);
  EXPECT_EQ(read_file(session("s1") / "mine.txt"), "session work\n");
}

// Every kind of change on either side or both, in one finalisation.
TEST_F(ProjectFsTest, FinalizeMergesBothSidesUploadsMarksDeletionsAndRefreshes) {
  store_.put("p1", "only_session.txt", "base\n");
  store_.put("p1", "only_main.txt", "base\n");
  store_.put("p1", "clean.txt", "one\ntwo\nthree\nfour\nfive\n");
  store_.put("p1", "clash.txt", "line\n");
  store_.put("p1", "bin.dat", "text base\n");
  store_.put("p1", "x", "a file that becomes a directory\n");
  store_.put("p1", "del_by_session.txt", "bye\n");
  store_.put("p1", "del_by_main.txt", "bye\n");
  auto s1 = init("s1");
  ASSERT_TRUE(s1) << s1.error().to_string();

  // Main moves on through the store; another session's init pulls it.
  store_.put("p1", "only_main.txt", "main changed\n");
  store_.put("p1", "clean.txt", "ONE\ntwo\nthree\nfour\nfive\n");
  store_.put("p1", "clash.txt", "main line\n");
  store_.put("p1", "bin.dat", "main text\n");
  store_.mark_deleted("p1", "del_by_main.txt");
  ASSERT_TRUE(init("s2"));
  ASSERT_FALSE(path_exists(main() / "del_by_main.txt"));

  const auto sd = session("s1");
  write_file(sd / "only_session.txt", "session changed\n");
  write_file(sd / "clean.txt", "one\ntwo\nthree\nfour\nFIVE\n");
  write_file(sd / "clash.txt", "session line\n");
  write_file(sd / "bin.dat", std::string("bin\0ary", 7));
  std::filesystem::remove(sd / "x");
  write_file(sd / "x/inner.txt", "now a directory\n");
  std::filesystem::remove(sd / "del_by_session.txt");
  write_file(sd / "new.txt", "added by the session\n");

  auto result = finalize(*s1);
  ASSERT_TRUE(result) << result.error().to_string();

  // Main after the merge.
  EXPECT_EQ(read_file(main() / "only_session.txt"), "session changed\n");
  EXPECT_EQ(read_file(main() / "only_main.txt"), "main changed\n");
  EXPECT_EQ(read_file(main() / "clean.txt"), "ONE\ntwo\nthree\nfour\nFIVE\n");
  EXPECT_EQ(read_file(main() / "clash.txt"), "main line\n");
  EXPECT_EQ(read_file(main() / "bin.dat"), "main text\n");
  EXPECT_EQ(read_file(main() / "x/inner.txt"), "now a directory\n");
  EXPECT_FALSE(path_exists(main() / "del_by_session.txt"));
  EXPECT_EQ(read_file(main() / "new.txt"), "added by the session\n");

  // The conflicts, with their copies beside main's own files.
  std::map<std::string, FileConflictInfo> conflicts;
  for (const auto& c : result->conflicts) conflicts[c.path] = c;
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(conflicts["clash.txt"].reason, "merge");
  EXPECT_EQ(conflicts["bin.dat"].reason, "binary");
  EXPECT_EQ(read_file(main() / conflicts["clash.txt"].conflict_path), "session line\n");
  EXPECT_EQ(read_file(main() / conflicts["bin.dat"].conflict_path), std::string("bin\0ary", 7));
  EXPECT_TRUE(conflicts["clash.txt"].conflict_path.starts_with("clash.conflict."));
  EXPECT_TRUE(conflicts["clash.txt"].conflict_path.ends_with(".txt"));

  // The store: uploads of what the merge wrote, conflicts under their own
  // file's path, deletions marked.
  EXPECT_EQ(uploads_by_path(false), (std::map<std::string, std::string>{{"clean.txt", "ONE\ntwo\nthree\nfour\nFIVE\n"},
                                                                        {"new.txt", "added by the session\n"},
                                                                        {"only_session.txt", "session changed\n"},
                                                                        {"x/inner.txt", "now a directory\n"}}));
  EXPECT_EQ(uploads_by_path(true), (std::map<std::string, std::string>{{"bin.dat", std::string("bin\0ary", 7)},
                                                                       {"clash.txt", "session line\n"}}));
  const auto deletions = store_.deletions();
  ASSERT_EQ(deletions.size(), 1u);
  const std::set<std::string> deleted(deletions[0].begin(), deletions[0].end());
  EXPECT_EQ(deleted, (std::set<std::string>{"del_by_session.txt", "x"}));
  EXPECT_EQ(store_.file("p1", "clash.txt")->content, "main line\n");
  EXPECT_EQ(store_.file("p1", "only_session.txt")->content, "session changed\n");
  for (const auto& u : store_.uploads()) {
    if (u.path == "only_session.txt") {
      EXPECT_TRUE(u.s3_location.starts_with("s3://store/p1/only_session.txt@v"));
    }
    if (u.path == "new.txt" || u.is_conflict) {
      EXPECT_EQ(u.s3_location, "");
    }
  }

  // The session mirrors the new main, and its baseline is main's hashes.
  EXPECT_EQ(tree(sd), tree(main()));
  EXPECT_EQ(baseline("s1"), tree(main()));
  EXPECT_FALSE(path_exists(sd / "del_by_main.txt"));

  // The sync record knows every upload under the path main holds it at; a
  // conflict copy never stands for the conflicted file.
  const HashMap synced = load_hash_map(store_sync_path(main())).value().value();
  EXPECT_EQ(synced.at("clash.txt"), sha256_hex("main line\n"));
  EXPECT_EQ(synced.at(conflicts["clash.txt"].conflict_path), sha256_hex("session line\n"));
  EXPECT_EQ(synced.at("only_session.txt"), sha256_hex("session changed\n"));
  EXPECT_FALSE(synced.contains("del_by_session.txt"));
  EXPECT_FALSE(path_exists(main() / ".nivra/pending_store_changes.json"));
}

TEST_F(ProjectFsTest, FinalizeWithoutChangesCallsNothingAndRecordsTheCompletion) {
  store_.put("p1", "a.txt", "a\n");
  auto s1 = init("s1");
  ASSERT_TRUE(s1);
  const auto sync_before = read_file(store_sync_path(main()));
  const size_t calls_before = fake_.requests().size();

  auto result = finalize(*s1);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->conflicts.empty());
  EXPECT_EQ(fake_.requests().size(), calls_before);
  EXPECT_EQ(read_file(store_sync_path(main())), sync_before);
  const auto completions = read_file(root() / ".nivra/session_clone_completions.json");
  ASSERT_TRUE(completions);
  EXPECT_NE(completions->find("\"session_id\": \"s1\""), std::string::npos);

  // The next init of the session takes its entry out again.
  ASSERT_TRUE(init("s1"));
  EXPECT_EQ(read_file(root() / ".nivra/session_clone_completions.json"), "{\n  \"entries\": []\n}");
}

// A session directory that is gone must not read as "the session deleted
// every file": nothing is removed from main or marked in the store.
TEST_F(ProjectFsTest, MissingSessionDirectoryFailsTheMergeAndTouchesNothing) {
  store_.put("p1", "a.txt", "a\n");
  store_.put("p1", "b.txt", "b\n");
  auto s1 = init("s1");
  ASSERT_TRUE(s1);
  std::filesystem::remove_all(session("s1"));

  auto result = finalize(*s1);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().to_string().find("hash-based session→main merge"), std::string::npos);
  EXPECT_EQ(read_file(main() / "a.txt"), "a\n");
  EXPECT_EQ(read_file(main() / "b.txt"), "b\n");
  EXPECT_TRUE(store_.deletions().empty());
  EXPECT_TRUE(fake_.requests("MarkProjectFilesDeleted").empty());

  // A session directory replaced by a file fails the same way.
  write_file(session("s1"), "not a directory");
  EXPECT_FALSE(finalize(*s1));
  EXPECT_EQ(read_file(main() / "a.txt"), "a\n");
}

// Changes the store did not take are sent again by the next finalisation.
TEST_F(ProjectFsTest, FailedUploadAndDeletionAreSentByTheNextFinalization) {
  store_.put("p1", "keep.txt", "v1\n");
  store_.put("p1", "drop.txt", "bye\n");
  auto s1 = init("s1");
  ASSERT_TRUE(s1);
  write_file(session("s1") / "keep.txt", "v2\n");
  std::filesystem::remove(session("s1") / "drop.txt");

  fake_.push("UpsertProjectFilesMetadata", test_support::Reply::status(grpc::StatusCode::INTERNAL, "store down"));
  auto failed = finalize(*s1);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("upsert project file metadata"), std::string::npos);
  EXPECT_EQ(store_.file("p1", "keep.txt")->content, "v1\n");
  EXPECT_FALSE(store_.file("p1", "drop.txt")->deleted);
  EXPECT_EQ(read_file(main() / "keep.txt"), "v2\n");  // merged before the failure

  // Nothing new in the session: the earlier changes still reach the store.
  auto retried = finalize(*s1);
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_EQ(store_.file("p1", "keep.txt")->content, "v2\n");
  EXPECT_TRUE(store_.file("p1", "drop.txt")->deleted);
  EXPECT_EQ(load_hash_map(store_sync_path(main())).value()->at("keep.txt"), sha256_hex("v2\n"));
  EXPECT_FALSE(path_exists(main() / ".nivra/pending_store_changes.json"));

  // And once sent, not again.
  const size_t uploads = store_.uploads().size();
  ASSERT_TRUE(finalize(*s1));
  EXPECT_EQ(store_.uploads().size(), uploads);
}

// A merge that fails part-way has changed main already: what it changed is
// in the journal, the pull in between leaves it alone, and the next
// finalisation sends it.
TEST_F(ProjectFsTest, AMergeCutShortReachesTheStoreAtTheNextFinalization) {
  store_.put("p1", "d.txt", "bye\n");
  store_.put("p1", "e.txt", "v1\n");
  auto s1 = init("s1");
  ASSERT_TRUE(s1);
  std::filesystem::remove(session("s1") / "d.txt");
  write_file(session("s1") / "a_new.txt", "mine\n");
  write_file(session("s1") / "e.txt", "v2\n");
  // Overwriting e.txt keeps its old text as a blob, which cannot be written:
  // the merge stops after the deletion and the new file.
  std::filesystem::remove_all(main() / ".nivra/blobs");
  write_file(main() / ".nivra/blobs", "not a directory");

  auto cut = finalize(*s1);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().to_string().find("hash-based session→main merge"), std::string::npos);
  ASSERT_FALSE(path_exists(main() / "d.txt"));
  ASSERT_EQ(read_file(main() / "a_new.txt"), "mine\n");
  ASSERT_EQ(read_file(main() / "e.txt"), "v1\n");
  std::filesystem::remove(main() / ".nivra/blobs");

  // Another client stores its own a_new.txt meanwhile; another session's
  // init pulls main: neither the pending deletion nor the pending upload
  // is undone.
  store_.put("p1", "a_new.txt", "theirs\n");
  ASSERT_TRUE(init("s2"));
  EXPECT_FALSE(path_exists(main() / "d.txt"));
  EXPECT_FALSE(path_exists(session("s2") / "d.txt"));
  EXPECT_EQ(read_file(main() / "a_new.txt"), "mine\n");

  auto next = finalize(*s1);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_TRUE(next->conflicts.empty());
  EXPECT_EQ(store_.live_contents("p1"),
            (std::map<std::string, std::string>{{"a_new.txt", "mine\n"}, {"e.txt", "v2\n"}}));
  EXPECT_TRUE(store_.file("p1", "d.txt")->deleted);
  EXPECT_EQ(read_file(main() / "e.txt"), "v2\n");
  EXPECT_FALSE(path_exists(main() / ".nivra/pending_store_changes.json"));
}

// A deletion the store was not told of gives way when the store holds a
// newer version than the one deleted: the pull takes it, and it is not
// marked deleted afterwards.
TEST_F(ProjectFsTest, APendingDeletionGivesWayToANewerStoreVersion) {
  store_.put("p1", "d.txt", "v1\n");
  auto s1 = init("s1");
  ASSERT_TRUE(s1);
  std::filesystem::remove(session("s1") / "d.txt");
  fake_.push("MarkProjectFilesDeleted", test_support::Reply::status(grpc::StatusCode::INTERNAL, "store down"));
  ASSERT_FALSE(finalize(*s1));
  ASSERT_FALSE(path_exists(main() / "d.txt"));

  store_.put("p1", "d.txt", "v2 from elsewhere\n");
  ASSERT_TRUE(init("s2"));
  EXPECT_EQ(read_file(main() / "d.txt"), "v2 from elsewhere\n");
  const size_t marks = fake_.requests("MarkProjectFilesDeleted").size();
  ASSERT_TRUE(finalize(*s1));
  EXPECT_EQ(fake_.requests("MarkProjectFilesDeleted").size(), marks);
  EXPECT_EQ(store_.file("p1", "d.txt")->content, "v2 from elsewhere\n");
  EXPECT_FALSE(store_.file("p1", "d.txt")->deleted);
  EXPECT_FALSE(path_exists(main() / ".nivra/pending_store_changes.json"));
}

// The journal is written before main changes: when it cannot be, main is
// left as it was and nothing is sent.
TEST_F(ProjectFsTest, AJournalThatCannotBeWrittenStopsTheMergeBeforeMainChanges) {
  store_.put("p1", "d.txt", "bye\n");
  store_.put("p1", "e.txt", "v1\n");
  auto s1 = init("s1");
  ASSERT_TRUE(s1);
  std::filesystem::remove(session("s1") / "d.txt");
  write_file(session("s1") / "e.txt", "v2\n");
  write_file(main() / ".nivra/pending_store_changes.json/blocker", "a directory in the journal's place");

  auto failed = finalize(*s1);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("journal pending store changes"), std::string::npos);
  EXPECT_EQ(read_file(main() / "d.txt"), "bye\n");
  EXPECT_EQ(read_file(main() / "e.txt"), "v1\n");
  EXPECT_TRUE(fake_.requests("UpsertProjectFilesMetadata").empty());
  EXPECT_TRUE(fake_.requests("MarkProjectFilesDeleted").empty());

  std::filesystem::remove_all(main() / ".nivra/pending_store_changes.json");
  ASSERT_TRUE(finalize(*s1));
  EXPECT_EQ(store_.live_contents("p1"), (std::map<std::string, std::string>{{"e.txt", "v2\n"}}));
}

// Only what main bears out is sent from a journal: a write whose file holds
// other bytes was never made, a deleted path holding a file again was not
// deleted, and an entry that names no visible file of main is never read.
TEST_F(ProjectFsTest, JournalEntriesMainDoesNotBearOutAreNeverSent) {
  store_.put("p1", "never.txt", "old\n");
  store_.put("p1", "kept.txt", "orig\n");
  store_.put("p1", "back.txt", "b\n");
  store_.put("p1", "gone.txt", "g\n");
  auto s1 = init("s1");
  ASSERT_TRUE(s1);
  // What a cut merge did make: kept.txt written, gone.txt removed.
  write_file(main() / "kept.txt", "mine\n");
  std::filesystem::remove(main() / "gone.txt");
  write_file(root() / "outside.txt", "secret\n");
  write_file(main() / "docs/.x.md.nivra-tmp-1", "half\n");
  write_file(main() / ".env", "TOKEN=1\n");
  auto write = [](const std::string& path, const std::string& content) {
    return "{\"path\":\"" + path + "\",\"written_path\":\"" + path + "\",\"is_conflict\":false,\"sha256\":\"" +
           sha256_hex(content) + "\"}";
  };
  write_file(main() / ".nivra/pending_store_changes.json",
             "{\"writes\":[" + write("never.txt", "intended\n") + "," + write("kept.txt", "mine\n") + "," +
                 write("../outside.txt", "secret\n") + "," + write("docs/.x.md.nivra-tmp-1", "half\n") + "," +
                 write(".env", "TOKEN=1\n") + "],\"deleted\":[{\"path\":\"back.txt\",\"sha256\":\"" +
                 sha256_hex("b\n") + "\"},\"gone.txt\"]}");

  auto result = finalize(*s1);
  ASSERT_TRUE(result) << result.error().to_string();
  std::vector<std::string> sent;
  for (const auto& u : store_.uploads()) sent.push_back(u.path + "=" + u.content);
  EXPECT_EQ(sent, (std::vector<std::string>{"kept.txt=mine\n"}));
  EXPECT_EQ(store_.deletions(), (std::vector<std::vector<std::string>>{{"gone.txt"}}));
  EXPECT_FALSE(store_.file("p1", "back.txt")->deleted);
  EXPECT_FALSE(path_exists(main() / ".nivra/pending_store_changes.json"));
}

// Writes cut short (a kill during a tool's write in the session, or during
// our own into main or its state) are cleared by the next finalisation and
// never sent; another session's copy, which may be mid-write, is left alone.
TEST_F(ProjectFsTest, FinalizeClearsTemporaryFilesOfInterruptedWritesAndNeverSendsThem) {
  store_.put("p1", "a.txt", "a\n");
  store_.put("p1", "docs/b.md", "b\n");
  auto s1 = init("s1");
  auto s2 = init("s2");
  ASSERT_TRUE(s1 && s2);
  const std::vector<std::filesystem::path> leftovers = {
      main() / ".a.txt.nivra-tmp-1",
      main() / "docs/.b.md.nivra-tmp",
      main() / ".nivra/.store_sync.json.nivra-tmp-2",
      main() / ".nivra/blobs/.0123.nivra-tmp-3",
      main() / ".nivra/session_bases/.s1.json.nivra-tmp-4",
      session("s1") / ".c.md.nivra-tmp-5",
      session("s1") / "docs/.c.md.nivra-tmp",
  };
  const std::vector<std::filesystem::path> kept = {
      main() / "docs/.keep",
      session("s1") / "a.nivra-tmp.txt",
      session("s2") / ".x.nivra-tmp-6",
      session("s1") / ".hidden/.y.nivra-tmp-7",
  };
  for (const auto& p : leftovers) write_file(p, "half a write");
  for (const auto& p : kept) write_file(p, "mine");
  write_file(session("s1") / "docs/c.md", "c\n");

  auto result = finalize(*s1);
  ASSERT_TRUE(result) << result.error().to_string();
  for (const auto& p : leftovers) EXPECT_FALSE(path_exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(path_exists(p)) << p;
  std::set<std::string> sent;
  for (const auto& u : store_.uploads()) sent.insert(u.path);
  EXPECT_EQ(sent, (std::set<std::string>{"a.nivra-tmp.txt", "docs/c.md"}));
}

TEST_F(ProjectFsTest, ANewSessionCopyLeavesTemporaryFilesOfMainBehind) {
  write_file(main() / ".notes.md.nivra-tmp-1", "half");
  write_file(main() / "docs/.a.md.nivra-tmp", "half");
  write_file(main() / "docs/a.md", "a");
  ASSERT_TRUE(init("s1"));
  EXPECT_EQ(read_file(session("s1") / "docs/a.md"), "a");
  EXPECT_FALSE(path_exists(session("s1") / ".notes.md.nivra-tmp-1"));
  EXPECT_FALSE(path_exists(session("s1") / "docs/.a.md.nivra-tmp"));
}

TEST_F(ProjectFsTest, ConflictCopiesNeverOverwriteAnExistingFile) {
  store_.put("p1", "notes.md", "base\n");
  auto s1 = init("s1");
  auto s2 = init("s2");
  ASSERT_TRUE(s1 && s2);
  write_file(session("s1") / "notes.md", "from s1\n");
  write_file(session("s2") / "notes.md", "from s2\n");
  write_file(session("s3-placeholder") / "x", "");
  ASSERT_TRUE(finalize(*s1));  // main takes s1's version

  auto second = finalize(*s2);  // both changed with no base blob match: a conflict
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_EQ(second->conflicts.size(), 1u);
  const std::string first_copy = second->conflicts[0].conflict_path;
  EXPECT_EQ(read_file(main() / first_copy), "from s2\n");

  // The same second again: a further conflict gets a name of its own.
  write_file(session("s2") / "notes.md", "from s2 again\n");
  auto base = load_hash_map(session_base_path(main(), "s2")).value().value();
  base["notes.md"] = sha256_hex("base\n");
  ASSERT_TRUE(save_hash_map(session_base_path(main(), "s2"), base));
  auto third = finalize(*s2);
  ASSERT_TRUE(third) << third.error().to_string();
  ASSERT_EQ(third->conflicts.size(), 1u);
  EXPECT_NE(third->conflicts[0].conflict_path, first_copy);
  EXPECT_EQ(read_file(main() / first_copy), "from s2\n");
  EXPECT_EQ(read_file(main() / third->conflicts[0].conflict_path), "from s2 again\n");
}

// Over several answers, each file written is recorded under its own path
// with the hash of its bytes, and a record whose content does not match its
// hash is neither written nor recorded, and fails the pull by name.
TEST_F(ProjectFsTest, PullRecordsEachWrittenFileUnderItsOwnPathAndRefusesAWrongHash) {
  HashMap want;
  for (int i = 0; i < 130; ++i) {
    const std::string path = "d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt";
    const std::string content = "content of " + path + "\n";
    if (i == 77) {
      test_support::StoredFile record;
      record.path = path;
      record.content = content;
      record.size_bytes = static_cast<int64_t>(content.size());
      record.sha256 = sha256_hex("other bytes");
      store_.put_record("p1", record);
      continue;
    }
    store_.put("p1", path, content);
    want[path] = sha256_hex(content);
  }
  auto context = init("s1");
  ASSERT_FALSE(context);
  EXPECT_NE(context.error().to_string().find("failed to hydrate 1 project file(s)"), std::string::npos)
      << context.error().to_string();
  EXPECT_NE(context.error().to_string().find("d2/f77.txt"), std::string::npos) << context.error().to_string();
  EXPECT_FALSE(path_exists(main() / "d2/f77.txt"));
  EXPECT_EQ(load_hash_map(store_sync_path(main())).value(), std::optional<HashMap>(want));
  for (const auto& [path, hash] : want) EXPECT_EQ(read_file(main() / path), "content of " + path + "\n") << path;
}

TEST_F(ProjectFsTest, PullRecordsTheHashOfWhatItWroteWhenTheStoreGaveNone) {
  test_support::StoredFile record;
  record.path = "nohash.txt";
  record.content = "content\n";
  record.size_bytes = 8;
  store_.put_record("p1", record);
  ASSERT_TRUE(init("s1"));
  EXPECT_EQ(read_file(main() / "nohash.txt"), "content\n");
  EXPECT_EQ(load_hash_map(store_sync_path(main())).value()->at("nohash.txt"), sha256_hex("content\n"));

  // So the next pull does not mistake it for a local edit: a new store
  // version replaces it.
  store_.put("p1", "nohash.txt", "newer\n");
  ASSERT_TRUE(init("s2"));
  EXPECT_EQ(read_file(main() / "nohash.txt"), "newer\n");
}

TEST_F(ProjectFsTest, PullKeepsLocalEditsAndBlobsOverwrittenText) {
  store_.put("p1", "edited.txt", "v1\n");
  store_.put("p1", "stale.txt", "v1\n");
  ASSERT_TRUE(init("s1"));
  write_file(main() / "edited.txt", "local edit\n");
  store_.put("p1", "edited.txt", "v2\n");
  store_.put("p1", "stale.txt", "v2\n");
  ASSERT_TRUE(init("s2"));
  EXPECT_EQ(read_file(main() / "edited.txt"), "local edit\n");
  EXPECT_EQ(read_file(main() / "stale.txt"), "v2\n");
  EXPECT_EQ(read_file(main() / ".nivra/blobs" / sha256_hex("v1\n")), "v1\n");
}

// Store paths are plain relative paths written beneath main: nothing lands
// in .git or .nivra, outside main, or through a link.
TEST_F(ProjectFsTest, PullRefusesPathsThatAreNotPlainAndNeverFollowsLinks) {
  test_support::TempDir outside;
  std::filesystem::create_directories(main());
  std::filesystem::create_symlink(outside.path(), main() / "link");
  for (const std::string path :
       {".git/config", ".nivra/store_sync.json", ".hidden", "a/../escape.txt", "/abs.txt", "a/.git/hooks/post-merge",
        "back\\slash.txt", "docs/.notes.md.nivra-tmp-1", "link/planted.txt"}) {
    store_.put("p1", path, "x\n");
  }
  store_.put("p1", "a_ok/fine.txt", "fine\n");
  // The file through the link cannot be written beneath main, which fails
  // the pull after the files before it.
  auto context = init("s1");
  EXPECT_FALSE(context);
  EXPECT_EQ(read_file(main() / "a_ok/fine.txt"), "fine\n");
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_FALSE(path_exists(main() / ".git"));
  EXPECT_FALSE(path_exists(main() / ".hidden"));
  EXPECT_FALSE(path_exists(main() / "escape.txt"));
  EXPECT_FALSE(path_exists(root() / "escape.txt"));
  EXPECT_FALSE(path_exists(main() / "a/.git"));
  EXPECT_FALSE(path_exists(main() / "back\\slash.txt"));
  EXPECT_FALSE(path_exists(main() / "docs/.notes.md.nivra-tmp-1"));
}

// The pull has several content requests in flight, yet takes their answers
// in batch order: the first answer, held back until the fourth request has
// arrived, is still written first, and the third, which fails, stops the
// pull before the fourth is written though that one was answered earlier.
TEST_F(ProjectFsTest, PullTakesOverlappingAnswersInBatchOrder) {
  using Request = proto::GetProjectFilesMetadataRequest;
  std::vector<std::string> paths;
  for (int i = 0; i < 4 * static_cast<int>(kMaxPathsPerBatch); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d/f%03d.txt", i);
    paths.push_back(name);
  }
  auto content = [](const std::string& path) { return "content of " + path + "\n"; };
  const std::string& fourth = paths[3 * kMaxPathsPerBatch];
  const std::string& third = paths[2 * kMaxPathsPerBatch];
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool fourth_arrived = false;
  };
  auto seen = std::make_shared<Seen>();
  auto overlapped = std::make_shared<std::atomic<bool>>(false);
  fake_.set_default(
      "GetProjectFilesMetadata",
      test_support::Reply::handler<Request>([=](const Request& r, const test_support::Metadata&) {
        proto::GetProjectFilesMetadataResponse answer;
        for (const std::string& path :
             r.paths().empty() ? paths : std::vector<std::string>(r.paths().begin(), r.paths().end())) {
          auto* record = answer.add_files();
          record->set_path(path);
          record->set_sha256(sha256_hex(content(path)));
          record->set_size_bytes(static_cast<int64_t>(content(path).size()));
          if (r.include_content()) record->set_content(content(path));
        }
        if (r.paths().empty()) return test_support::Reply::message(answer);
        if (r.paths(0) == fourth) {
          std::lock_guard lock(seen->mu);
          seen->fourth_arrived = true;
          seen->cv.notify_all();
        } else if (r.paths(0) == paths[0]) {
          std::unique_lock lock(seen->mu);
          overlapped->store(seen->cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen->fourth_arrived; }));
        } else if (r.paths(0) == third) {
          return test_support::Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "third batch refused");
        }
        return test_support::Reply::message(answer);
      }));
  auto context = init("s1");
  ASSERT_FALSE(context);
  EXPECT_NE(context.error().to_string().find("third batch refused"), std::string::npos) << context.error().to_string();
  EXPECT_TRUE(overlapped->load());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i < 2 * kMaxPathsPerBatch) {
      EXPECT_EQ(read_file(main() / paths[i]), content(paths[i])) << paths[i];
    } else {
      EXPECT_FALSE(path_exists(main() / paths[i])) << paths[i];
    }
  }
}

// What requests in flight may hold is bounded by their declared sizes: with
// files of 3 MiB (one per request) no more than five are asked at once, and
// every one is still written.
TEST_F(ProjectFsTest, PullBoundsTheBytesItsRequestsInFlightMayBring) {
  using Request = proto::GetProjectFilesMetadataRequest;
  const std::string big(3u << 20, 'b');
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) paths.push_back("big/f" + std::to_string(10 + i) + ".bin");
  struct Load {
    std::mutex mu;
    int active = 0;
    int most = 0;
  };
  auto load = std::make_shared<Load>();
  fake_.set_default("GetProjectFilesMetadata",
                    test_support::Reply::handler<Request>([=](const Request& r, const test_support::Metadata&) {
                      proto::GetProjectFilesMetadataResponse answer;
                      for (const std::string& path :
                           r.paths().empty() ? paths : std::vector<std::string>(r.paths().begin(), r.paths().end())) {
                        auto* record = answer.add_files();
                        record->set_path(path);
                        record->set_sha256(sha256_hex(big));
                        record->set_size_bytes(static_cast<int64_t>(big.size()));
                        if (r.include_content()) record->set_content(big);
                      }
                      if (r.include_content()) {
                        {
                          std::lock_guard lock(load->mu);
                          load->most = std::max(load->most, ++load->active);
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        std::lock_guard lock(load->mu);
                        --load->active;
                      }
                      return test_support::Reply::message(answer);
                    }));
  auto context = init("s1");
  ASSERT_TRUE(context) << context.error().to_string();
  for (const auto& path : paths) EXPECT_EQ(read_file(main() / path), big) << path;
  std::lock_guard lock(load->mu);
  EXPECT_LE(load->most, 5);
}

// Main goes without a store file too large for a message; a warning names
// each such file with its declared size, once per file and session, though
// every run of the session pulls again.
TEST_F(ProjectFsTest, StoreFilesTooLargeForAMessageAreSkippedWithAWarningOncePerSession) {
  telemetry::CaptureSink sink;
  auto huge = [&](const std::string& path, int64_t size) {
    test_support::StoredFile record;
    record.path = path;
    record.sha256 = std::string(64, 'a');
    record.size_bytes = size;
    store_.put_record("p1", record);
  };
  huge("huge.bin", int64_t{64} << 20);
  huge("big/video.mp4", int64_t{40} << 20);
  store_.put("p1", "small.txt", "s\n");
  auto named = [&] {
    std::vector<std::string> out;
    for (const auto& r : sink.with_message("store file too large to fetch; skipped")) {
      std::string line;
      for (const char* field : {"session_id", "path", "size_bytes"}) {
        const telemetry::FieldValue* value = telemetry::find_field(r, field);
        EXPECT_NE(value, nullptr) << field;
        if (value == nullptr) continue;
        const auto* text = std::get_if<std::string>(&value->value());
        const auto* number = std::get_if<int64_t>(&value->value());
        line += (line.empty() ? "" : " ") + (text ? *text : number ? std::to_string(*number) : std::string("?"));
      }
      out.push_back(line);
    }
    sink.clear();
    return out;
  };
  struct Run {
    std::string session;
    std::vector<std::string> named;
  };
  const Run runs[] = {
      {"s1", {"s1 big/video.mp4 41943040", "s1 huge.bin 67108864"}},
      {"s1", {}},
      {"s2", {"s2 big/video.mp4 41943040", "s2 huge.bin 67108864"}},
      {"s2", {}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.session);
    auto context = init(run.session);
    ASSERT_TRUE(context) << context.error().to_string();
    EXPECT_EQ(named(), run.named);
  }
  EXPECT_EQ(read_file(main() / "small.txt"), "s\n");
  EXPECT_FALSE(path_exists(main() / "huge.bin"));
  EXPECT_FALSE(path_exists(main() / "big"));
  for (const auto& r : fake_.requests_as<proto::GetProjectFilesMetadataRequest>("GetProjectFilesMetadata")) {
    for (const auto& p : r.paths()) {
      EXPECT_NE(p, "huge.bin");
      EXPECT_NE(p, "big/video.mp4");
    }
  }

  // A new version of a file, with another declared size, is named again.
  huge("huge.bin", int64_t{50} << 20);
  ASSERT_TRUE(init("s1"));
  EXPECT_EQ(named(), (std::vector<std::string>{"s1 huge.bin 52428800"}));
}

TEST_F(ProjectFsTest, NamesWithBackslashOrInvalidUtf8AreSkippedInWalkAndCopy) {
  telemetry::CaptureSink sink;
  std::filesystem::create_directories(main());
  write_file(main() / "back\\slash.txt", "x");
  write_file(main() / "bad\xff.txt", "x");
  write_file(main() / "good.txt", "g");
  auto context = init("s1");
  ASSERT_TRUE(context) << context.error().to_string();
  EXPECT_TRUE(path_exists(session("s1") / "good.txt"));
  EXPECT_FALSE(path_exists(session("s1") / "back\\slash.txt"));
  EXPECT_FALSE(path_exists(session("s1") / "bad\xff.txt"));
  EXPECT_EQ(baseline("s1"), (HashMap{{"good.txt", sha256_hex("g")}}));
  EXPECT_GE(sink.count("skipping file with a name that is not portable"), 2u);
}

// Lowers this process's file-size limit while it lives, so a write past it
// fails (EFBIG) part-way, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = SIG_DFL;
};

// A file of the session copy is replaced whole: written beside it, then
// renamed over it. A reader that has it open keeps the old content entire,
// and a write that fails part-way leaves the old file and no partial one.
TEST_F(ProjectFsTest, SessionCopyWritesReplaceFilesWholeOrNotAtAll) {
  store_.put("p1", "doc.txt", "old\n");
  ASSERT_TRUE(init("s1"));
  const std::filesystem::path doc = session("s1") / "doc.txt";
  const int reader = ::open(doc.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string newer(100'000, 'n');
  store_.put("p1", "doc.txt", newer);
  auto refreshed = init("s1");
  ASSERT_TRUE(refreshed) << refreshed.error().to_string();
  // Contents this long are compared, not printed.
  EXPECT_TRUE(read_file(doc) == newer);
  char buffer[16] = {};
  EXPECT_EQ(::pread(reader, buffer, sizeof buffer, 0), 4);
  EXPECT_EQ(std::string(buffer, 4), "old\n");
  ::close(reader);

  // Main's file grows past what may be written; the session keeps the file
  // it had.
  const std::string largest(1 << 20, 'L');
  write_file(main() / "doc.txt", largest);
  {
    FileSizeLimit limit(1 << 16);
    auto failed = init("s1");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("copy main→session 'doc.txt'"), std::string::npos)
        << failed.error().to_string();
  }
  EXPECT_TRUE(read_file(doc) == newer);
  for (const auto& entry : std::filesystem::directory_iterator(session("s1"))) {
    EXPECT_EQ(entry.path().filename(), "doc.txt");
  }

  // A first copy that fails part-way leaves no session behind; the next
  // initialisation copies it whole.
  {
    FileSizeLimit limit(1 << 16);
    auto failed = init("s2");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("copy '" + (main() / "doc.txt").string() + "'"), std::string::npos)
        << failed.error().to_string();
  }
  EXPECT_FALSE(path_exists(session("s2")));
  auto copied = init("s2");
  ASSERT_TRUE(copied) << copied.error().to_string();
  EXPECT_TRUE(copied->clone_initialized);
  EXPECT_TRUE(read_file(session("s2") / "doc.txt") == largest);
}

TEST_F(ProjectFsTest, RefreshAppliesTypeChangesBeforeCopies) {
  store_.put("p1", "thing", "a file\n");
  auto s1 = init("s1");
  ASSERT_TRUE(s1);
  // Main turns the file into a directory.
  store_.mark_deleted("p1", "thing");
  store_.put("p1", "thing/inside.txt", "in a directory\n");
  auto again = init("s1");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(read_file(session("s1") / "thing/inside.txt"), "in a directory\n");
}

TEST_F(ProjectFsTest, IdsThatAreNotPlainSegmentsAreRefusedAtEveryEntry) {
  for (const std::string& bad :
       std::vector<std::string>{"..", "a/b", ".", "a\\b", std::string("a\0b", 3), ".nivra", ".git", ".s1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(init(bad));
    EXPECT_FALSE(init("s1", bad));
    SessionFsContext context;
    context.project_id = "p1";
    context.session_id = bad;
    context.file_system_type = "regular";
    context.main_dir = main();
    context.session_dir = main() / ".nivra/sessions" / bad;
    EXPECT_FALSE(finalize(context));
    EXPECT_FALSE(runtime::testing::run([&]() { return fs_->discard_session(context); }));
    EXPECT_FALSE(runtime::testing::run([&]() { return fs_->get_session_state_map("p1", bad); }));
    EXPECT_FALSE(runtime::testing::run([&]() { return fs_->replace_session_state("p1", bad, HashMap{}); }));
    EXPECT_FALSE(runtime::testing::run([&]() { return fs_->get_session_state_map(bad, "s1"); }));
  }
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_FALSE(path_exists(root() / "a"));
}

// A session record without a project id names its project through its key;
// a key that names the workspace's own state directory gives no project.
TEST_F(ProjectFsTest, AProjectIdFromASessionKeyNeverNamesTheWorkspacesStateDirectory) {
  for (const std::string key : {".nivra:s1", " .nivra :s1", ".git:s1"}) {
    SCOPED_TRACE(key);
    const auto project = session_gc::parse_project_id_from_session_key(key);
    ASSERT_TRUE(project.has_value());
    auto refused = init("s1", *project);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid project id '" + *project + "'");
  }
  EXPECT_FALSE(path_exists(root() / ".nivra"));
  EXPECT_FALSE(path_exists(root() / ".git"));
  EXPECT_TRUE(fake_.requests().empty());
}

// Folding changes into the journal keeps exactly what the store still needs.
TEST(PendingStoreChangesFold, ALaterChangeOfAFileSupersedesTheEarlierOne) {
  const PendingWrite a1{"a.txt", "a.txt", false, "h1"};
  const PendingWrite a2{"a.txt", "a.txt", false, "h2"};
  const PendingWrite copy{"a.txt", "a.conflict.1.txt", true, "hc"};
  const PendingWrite inner{"x/inner.txt", "x/inner.txt", false, "hi"};
  const PendingDeletion del_a{"a.txt", "h1"};
  const PendingDeletion del_copy{"a.conflict.1.txt", "hc"};
  const PendingDeletion del_x{"x", "hx"};
  struct Case {
    std::string name;
    PendingStoreChanges earlier, later, folded;
  };
  const std::vector<Case> cases = {
      {"a rewrite replaces the write", {{a1}, {}}, {{a2}, {}}, {{a2}, {}}},
      {"a write cancels the deletion", {{}, {del_a}}, {{a2}, {}}, {{a2}, {}}},
      {"a deletion cancels the write", {{a1}, {}}, {{}, {del_a}}, {{}, {del_a}}},
      {"a conflict copy keeps main's own write", {{a1}, {}}, {{copy}, {}}, {{a1, copy}, {}}},
      {"a deleted conflict copy is not sent", {{copy}, {}}, {{}, {del_copy}}, {{}, {del_copy}}},
      {"a file turned directory keeps both", {{}, {del_x}}, {{inner}, {}}, {{inner}, {del_x}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingStoreChanges folded = c.earlier;
    folded.fold(c.later);
    EXPECT_EQ(folded.writes, c.folded.writes);
    EXPECT_EQ(folded.deleted, c.folded.deleted);
  }
}

// The ids are trimmed before they are checked as segments, and the trimmed
// text is what the paths are joined from.
TEST(CheckedIds, TrimThenCheckEachAsOnePlainSegment) {
  struct Case {
    std::string project, session;
    std::string result;  // "project|session" or the error text
  };
  const Case cases[] = {
      {" p1 ", "\ts1\n", "p1|s1"},
      {"a.b", "3f2a-77b0", "a.b|3f2a-77b0"},
      {"  ", "s1", "project_id and session_id are required"},
      {"p1", "", "project_id and session_id are required"},
      {" .. ", "s1", "invalid project id '..'"},
      {"p1", " . ", "invalid session id '.'"},
      {"p1", "a/b", "invalid session id 'a/b'"},
      {"a\\b", "s1", "invalid project id 'a\\b'"},
      {"p1", "a\x7f", "invalid session id 'a\x7f'"},
      {"p1", "a\nb", "invalid session id 'a\nb'"},
      {" .nivra ", "s1", "invalid project id '.nivra'"},
      {"p1", ".hidden", "invalid session id '.hidden'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project + " / " + c.session);
    auto ids = checked_ids(c.project, c.session);
    EXPECT_EQ(ids ? ids->first + "|" + ids->second : ids.error().to_string(), c.result);
  }
}

TEST_F(ProjectFsTest, DiscardRemovesTheCopyAndItsBaseline) {
  store_.put("p1", "a.txt", "a\n");
  auto s1 = init("s1");
  ASSERT_TRUE(s1);
  auto discarded = runtime::testing::run([&]() { return fs_->discard_session(*s1); });
  ASSERT_TRUE(discarded) << discarded.error().to_string();
  EXPECT_FALSE(path_exists(session("s1")));
  EXPECT_FALSE(path_exists(session_base_path(main(), "s1")));
  EXPECT_EQ(read_file(main() / "a.txt"), "a\n");
  // Again, with nothing left: still fine.
  EXPECT_TRUE(runtime::testing::run([&]() { return fs_->discard_session(*s1); }));
}

TEST_F(ProjectFsTest, BaselineComesFromTheFileElseFromTheManager) {
  proto::GetSessionFileStateResponse state;
  auto* e1 = state.add_entries();
  e1->set_path("a.txt");
  e1->set_base_hash("h1");
  auto* e2 = state.add_entries();
  e2->set_path("a.txt");
  e2->set_base_hash("h2");
  fake_.push("GetSessionFileState", test_support::Reply::message(state));
  auto from_manager = runtime::testing::run([&]() { return fs_->get_session_state_map("p1", "s9"); });
  ASSERT_TRUE(from_manager);
  EXPECT_EQ(*from_manager, (HashMap{{"a.txt", "h2"}}));

  ASSERT_TRUE(save_hash_map(session_base_path(main(), "s9"), HashMap{{"b.txt", "hb"}}));
  auto from_file = runtime::testing::run([&]() { return fs_->get_session_state_map("p1", "s9"); });
  ASSERT_TRUE(from_file);
  EXPECT_EQ(*from_file, (HashMap{{"b.txt", "hb"}}));
  EXPECT_EQ(fake_.requests("GetSessionFileState").size(), 1u);

  write_file(session_base_path(main(), "s9"), "[]");
  EXPECT_FALSE(runtime::testing::run([&]() { return fs_->get_session_state_map("p1", "s9"); }));
  EXPECT_EQ(fake_.requests("GetSessionFileState").size(), 1u);
}

TEST_F(ProjectFsTest, KindIsAskedOfTheManagerOnlyWhenNotGiven) {
  proto::GetGitCloneCredentialsResponse blank;
  blank.set_ok(true);
  fake_.push("GetGitCloneCredentials", test_support::Reply::message(blank));
  SessionInitRequest request;
  request.project_id = "p1";
  request.session_id = "s1";
  auto regular = runtime::testing::run([&]() { return fs_->init_session(request); });
  ASSERT_TRUE(regular) << regular.error().to_string();
  EXPECT_EQ(regular->file_system_type, "regular");

  request.file_system_type = " GIT ";  // not exactly "git": regular
  auto upper = runtime::testing::run([&]() { return fs_->init_session(request); });
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->file_system_type, "regular");
  EXPECT_EQ(fake_.requests("GetGitCloneCredentials").size(), 1u);

  request.file_system_type = " git ";  // git, and no git side installed here
  EXPECT_FALSE(runtime::testing::run([&]() { return fs_->init_session(request); }));
}

TEST_F(ProjectFsTest, AnUnknownKindWithAFailedCredentialCallFailsInsteadOfRunningRegular) {
  fake_.push("GetGitCloneCredentials", test_support::Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "no"));
  SessionInitRequest request;
  request.project_id = "p1";
  request.session_id = "s1";
  auto failed = runtime::testing::run([&]() { return fs_->init_session(request); });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("fetch git clone credentials"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(main() / ".nivra" / "sessions" / "s1"));
}

TEST_F(ProjectFsTest, ProjectLockIsFifoPerProject) {
  std::vector<int> order;
  runtime::testing::run([&]() -> runtime::Task<void> {
    auto first = co_await fs_->project_lock("p1");
    auto ex = co_await asio::this_coro::executor;
    auto waiter = [&](int n) -> runtime::Task<void> {
      auto held = co_await fs_->project_lock("p1");
      order.push_back(n);
    };
    asio::co_spawn(ex, waiter(1), asio::detached);
    asio::co_spawn(ex, waiter(2), asio::detached);
    co_await runtime::testing::yield();
    // Another project is not held up by p1.
    auto other = co_await fs_->project_lock("p2");
    order.push_back(0);
    { auto released = std::move(first); }
    for (int i = 0; i < 4; ++i) co_await runtime::testing::yield();
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(ProjectFsTest, EnsureSessionFilesResyncsOnceForMissingFiles) {
  auto s1 = init("s1");
  ASSERT_TRUE(s1);
  EXPECT_TRUE(runtime::testing::run([&]() { return fs_->ensure_session_files(*s1, {}); }));
  store_.put("p1", "docs/late.md", "arrived later\n");
  auto ensured = runtime::testing::run([&]() { return fs_->ensure_session_files(*s1, {"docs/late.md"}); });
  ASSERT_TRUE(ensured) << ensured.error().to_string();
  EXPECT_EQ(read_file(session("s1") / "docs/late.md"), "arrived later\n");
  auto missing = runtime::testing::run([&]() { return fs_->ensure_session_files(*s1, {"nowhere.md"}); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "attachment file(s) not available in session working directory after sync: nowhere.md");
}

TEST(MissingPathsUnder, OnlyFilesAndDirectoriesInsideTheRootArePresent) {
  test_support::TempDir tmp;
  const std::filesystem::path root = tmp.path() / "work";
  write_file(root / "docs/a.md", "a");
  write_file(tmp.path() / "outside.txt", "secret");
  std::filesystem::create_directory_symlink(tmp.path(), root / "up");
  std::filesystem::create_symlink(tmp.path() / "outside.txt", root / "out.txt");
  std::filesystem::create_symlink(root / "docs/a.md", root / "in.md");
  const std::vector<std::string> asked = {
      "docs/a.md",      "docs",      "in.md",          (root / "docs/a.md").string(),
      "up/outside.txt", "out.txt",   "../outside.txt", "docs/../../outside.txt",
      "/etc/passwd",    "nowhere.md"};
  EXPECT_EQ(missing_paths_under(root, asked),
            (std::vector<std::string>{"up/outside.txt", "out.txt", "../outside.txt", "docs/../../outside.txt",
                                      "/etc/passwd", "nowhere.md"}));
}

}  // namespace
}  // namespace project_fs
