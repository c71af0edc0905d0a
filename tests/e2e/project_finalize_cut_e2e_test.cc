// A project session's finalisation cut short by the host: stdin closes while
// the upload to the file store hangs, the process exits with main already
// merged, and a write was left half-done beside main's files and the
// session's. The next process's run of the same session must bring main and
// the store back into agreement: every upload and deletion of the cut run
// reaches the store, the pull in between does not fetch a deleted file back,
// and no temporary file is left in main or sent to the store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "proto/workspace_manager.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/manager_replies.h"
#include "tests/support/fake_file_store.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
namespace chunks = test_support::model_chunks;
using namespace std::chrono_literals;
using test_support::Reply;

// Generous bounds for a sanitizer build on a loaded machine; a passing test
// never waits for them.
constexpr auto kBound = 60s;

constexpr const char* kProject = "proj-c";
constexpr const char* kSession = "sess-c";

Reply assistant_created(const std::string& id) {
  proto::AssistantMessageCreated created;
  created.set_id(id);
  return Reply::message(created);
}

bool has_temporary_component(const std::string& path) {
  for (const auto& part : fs::path(path)) {
    if (base::is_temporary_sibling(part.string())) return true;
  }
  return false;
}

// Every temporary sibling anywhere under `root`, state directories included.
std::vector<std::string> temporary_files_under(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (base::is_temporary_sibling(it->path().filename().string())) out.push_back(it->path().string());
  }
  return out;
}

class ProjectFinalizeCutE2eTest : public ::testing::Test {
 protected:
  ProjectFinalizeCutE2eTest() : store_(manager_) {
    fs::create_directories(root_);
    proto::Session session;
    session.set_id(kSession);
    session.set_project_id(kProject);
    session.set_file_system_type("regular");
    session.set_file_access("write");
    manager_.set_default("GetSession", Reply::message(session));
  }

  AgentProcess& start() {
    agent_ = std::make_unique<AgentProcess>(AgentProcess::Env{{"WORKSPACE_TOKEN", "wt-e2e"},
                                                              {"WORKSPACE_RPC_ADDR", manager_.address()},
                                                              {"WORKSPACE_ROOT", root_.string()},
                                                              {"SESSION_WARM_IDLE_TIMEOUT_SECS", "1"},
                                                              {"OPENAI_BASE_URL", model_.base_url()}},
                                            dir_);
    return *agent_;
  }
  std::string joined_stdout() const {
    std::string out;
    for (const auto& line : agent_->stdout_lines()) out += line + "\n";
    return out;
  }
  void close_and_expect_exit() {
    agent_->close_stdin();
    auto status = agent_->wait_exit(kBound);
    ASSERT_TRUE(status.has_value()) << "agent did not exit; stdout:\n" << joined_stdout();
    EXPECT_EQ(*status, 0) << "stdout:\n" << joined_stdout() << "\nstderr:\n" << agent_->stderr_text();
  }

  test_support::FakeWorkspaceManager manager_;
  test_support::FakeFileStore store_;
  test_support::ScriptedModelServer model_;
  test_support::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  fs::path root_ = dir_ / "workspace";
  fs::path main_ = root_ / kProject;
  fs::path copy_ = main_ / ".nivra" / "sessions" / kSession;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(ProjectFinalizeCutE2eTest, AFinalisationCutByTheHostIsCompletedByTheSessionsNextRun) {
  store_.put(kProject, "readme.md", "the project\n");
  store_.put(kProject, "old.txt", "old\n");

  // Run 1 adds, edits and deletes a file; its upload never answers.
  manager_.push("GetPendingMessages", pending({user_message("m1", "tidy up")}));
  manager_.push("CreateAssistantMessage", assistant_created("am-1"));
  manager_.push("UpsertProjectFilesMetadata", Reply::hang());
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_w", "write", R"({"path":"note.txt","content":"remember"})"))
                  .event(chunks::finish("tool_calls"))
                  .done());
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_b", "bash",
                                           R"({"command":"rm old.txt && printf 'edited\\n' > readme.md"})"))
                  .event(chunks::finish("tool_calls"))
                  .done());
  model_.push(test_support::ModelReply::stream().event(chunks::text("Tidied.")).event(chunks::finish("stop")).done());

  AgentProcess& first = start();
  first.write_line(std::string(R"({"type":"ping","session_id":")") + kSession + "\"}");
  ASSERT_TRUE(manager_.wait_for_requests("UpsertProjectFilesMetadata", 1, kBound)) << joined_stdout();
  close_and_expect_exit();

  // The cut: main is merged, the store has none of it.
  ASSERT_EQ(base::read_file(main_ / "note.txt").value_or("<missing>"), "remember") << joined_stdout();
  ASSERT_EQ(base::read_file(main_ / "readme.md").value_or("<missing>"), "edited\n");
  ASSERT_FALSE(fs::exists(main_ / "old.txt"));
  ASSERT_FALSE(store_.file(kProject, "note.txt"));
  ASSERT_EQ(store_.file(kProject, "readme.md")->content, "the project\n");
  ASSERT_FALSE(store_.file(kProject, "old.txt")->deleted);

  // Writes a kill -9 cut short, beside main's files and the session's.
  const fs::path leftovers[] = {main_ / base::temporary_sibling_name("readme.md"),
                                main_ / ".nivra" / "blobs" / base::temporary_sibling_name("0123"),
                                copy_ / base::temporary_sibling_name("note.txt"), copy_ / ".draft.md.nivra-tmp"};
  for (const auto& path : leftovers) ASSERT_TRUE(base::atomic_write(path, "half a write"));

  // Run 2 of the same session, in a new process, changes nothing itself.
  const size_t requests_before = manager_.requests().size();
  manager_.push("GetPendingMessages", pending({user_message("m2", "anything left?")}));
  manager_.push("CreateAssistantMessage", assistant_created("am-2"));
  model_.push(test_support::ModelReply::stream().event(chunks::text("All done.")).event(chunks::finish("stop")).done());
  AgentProcess& second = start();
  second.write_line(std::string(R"({"type":"ping","session_id":")") + kSession + "\"}");
  ASSERT_TRUE(second.wait_for_log("project fs finalized: session changes synced to main and S3", kBound))
      << joined_stdout();
  close_and_expect_exit();

  // The store holds exactly what main holds.
  const std::map<std::string, std::string> expected = {{"note.txt", "remember"}, {"readme.md", "edited\n"}};
  EXPECT_EQ(store_.live_contents(kProject), expected);
  EXPECT_TRUE(store_.file(kProject, "old.txt")->deleted);
  EXPECT_EQ(base::read_file(main_ / "note.txt").value_or("<missing>"), "remember");
  EXPECT_EQ(base::read_file(main_ / "readme.md").value_or("<missing>"), "edited\n");
  EXPECT_FALSE(fs::exists(main_ / "old.txt"));
  EXPECT_FALSE(fs::exists(copy_ / "old.txt"));
  EXPECT_FALSE(fs::exists(main_ / ".nivra" / "pending_store_changes.json"));

  // No temporary file is left, in main, its state or the session, and none
  // ever reached the store.
  EXPECT_THAT(temporary_files_under(main_), ::testing::IsEmpty());
  for (const auto& upload : store_.uploads()) EXPECT_FALSE(has_temporary_component(upload.path)) << upload.path;

  // The pull before run 2 left the pending deletion alone.
  const auto all = manager_.requests();
  for (size_t i = requests_before; i < all.size(); ++i) {
    if (all[i].method != "GetProjectFilesMetadata") continue;
    const auto request = all[i].as<proto::GetProjectFilesMetadataRequest>();
    if (request.include_content()) {
      EXPECT_THAT(request.paths(), ::testing::Not(::testing::Contains("old.txt")));
    }
  }
}

// A finalisation killed outright (SIGKILL) part-way through, then the same
// session's next run in a new process editing the same line again. What the
// killed run took into main was the session's own work: the next merge must
// take the new edit over it, not save a conflict copy beside it.
struct KillCase {
  const char* name;
  const char* hanging_rpc;  // the call the first process is killed in
  // Put the session's base map back as it was before the finalisation: what
  // a kill between the writes into main and the base map's save leaves.
  bool base_left_behind;
};

class ProjectFinalizeKillE2eTest : public ProjectFinalizeCutE2eTest, public ::testing::WithParamInterface<KillCase> {};

std::string numbered_lines(const std::string& fifth) {
  std::string out;
  for (int i = 1; i <= 400; ++i) out += (i == 5 ? fifth : "line " + std::to_string(i)) + "\n";
  return out;
}

std::vector<std::string> conflict_copies_under(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(".conflict.") != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

TEST_P(ProjectFinalizeKillE2eTest, TheNextRunTakesItsNewEditOverWhatTheKilledRunWroteIntoMain) {
  const KillCase& c = GetParam();
  store_.put(kProject, "big.txt", numbered_lines("line 5"));
  store_.put(kProject, "old.txt", "old\n");

  manager_.push("GetPendingMessages", pending({user_message("m1", "reword line five")}));
  manager_.push("CreateAssistantMessage", assistant_created("am-1"));
  manager_.push(c.hanging_rpc, Reply::hang());
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_1", "bash",
                                           R"({"command":"sed -i 's/^line 5$/line five/' big.txt && rm old.txt"})"))
                  .event(chunks::finish("tool_calls"))
                  .done());
  model_.push(test_support::ModelReply::stream().event(chunks::text("Reworded.")).event(chunks::finish("stop")).done());

  AgentProcess& first = start();
  first.write_line(std::string(R"({"type":"ping","session_id":")") + kSession + "\"}");
  // The session exists once the model is first asked; its base map is then
  // the one the finalisation starts from.
  ASSERT_TRUE(model_.wait_for_requests(1, kBound)) << joined_stdout();
  const fs::path base_file = main_ / ".nivra" / "session_bases" / (std::string(kSession) + ".json");
  const std::string base_before = base::read_file(base_file).value_or("<missing>");
  ASSERT_TRUE(manager_.wait_for_requests(c.hanging_rpc, 1, kBound)) << joined_stdout();
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  ASSERT_EQ(first.wait_exit(kBound), -SIGKILL);
  ASSERT_EQ(base::read_file(main_ / "big.txt").value_or("<missing>"), numbered_lines("line five")) << joined_stdout();
  if (c.base_left_behind) {
    ASSERT_TRUE(base::atomic_write(base_file, base_before));
  }

  manager_.push("GetPendingMessages", pending({user_message("m2", "reword it once more")}));
  manager_.push("CreateAssistantMessage", assistant_created("am-2"));
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_2", "bash",
                                           R"({"command":"sed -i 's/^line five$/line 5, reworded again/' big.txt"})"))
                  .event(chunks::finish("tool_calls"))
                  .done());
  model_.push(test_support::ModelReply::stream().event(chunks::text("Done.")).event(chunks::finish("stop")).done());
  AgentProcess& second = start();
  second.write_line(std::string(R"({"type":"ping","session_id":")") + kSession + "\"}");
  ASSERT_TRUE(second.wait_for_log("project fs finalized: session changes synced to main and S3", kBound))
      << joined_stdout();
  close_and_expect_exit();

  const std::string expected = numbered_lines("line 5, reworded again");
  EXPECT_EQ(base::read_file(main_ / "big.txt").value_or("<missing>"), expected) << joined_stdout();
  EXPECT_THAT(conflict_copies_under(main_), ::testing::IsEmpty());
  for (const auto& upload : store_.uploads()) EXPECT_FALSE(upload.is_conflict) << upload.path;
  EXPECT_EQ(store_.live_contents(kProject), (std::map<std::string, std::string>{{"big.txt", expected}}));
  EXPECT_TRUE(store_.file(kProject, "old.txt")->deleted);
  EXPECT_FALSE(fs::exists(main_ / ".nivra" / "pending_store_changes.json"));
}

INSTANTIATE_TEST_SUITE_P(Kills, ProjectFinalizeKillE2eTest,
                         ::testing::Values(KillCase{"WhileUploading", "UpsertProjectFilesMetadata", false},
                                           KillCase{"WhileMarkingDeletions", "MarkProjectFilesDeleted", false},
                                           KillCase{"BeforeTheBaseWasSaved", "UpsertProjectFilesMetadata", true}),
                         [](const ::testing::TestParamInfo<KillCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e
