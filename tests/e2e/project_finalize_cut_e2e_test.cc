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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "project_fs/hash_map.h"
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

// The agent's environment in these tests: the test manager and model, and
// the workspace under the test's directory.
AgentProcess::Env agent_env(const test_support::FakeWorkspaceManager& manager,
                            const test_support::ScriptedModelServer& model, const fs::path& root) {
  return {{"WORKSPACE_TOKEN", "wt-e2e"},
          {"WORKSPACE_RPC_ADDR", manager.address()},
          {"WORKSPACE_ROOT", root.string()},
          {"SESSION_WARM_IDLE_TIMEOUT_SECS", "1"},
          {"OPENAI_BASE_URL", model.base_url()}};
}

// The one session of these tests: a regular project session that may write.
proto::Session writable_session() {
  proto::Session session;
  session.set_id(kSession);
  session.set_project_id(kProject);
  session.set_file_system_type("regular");
  session.set_file_access("write");
  return session;
}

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

// Every path anywhere under `root` (state directories included) whose name
// `named` takes.
template <typename Pred>
std::vector<std::string> paths_under(const fs::path& root, Pred named) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (named(it->path().filename().string())) out.push_back(it->path().string());
  }
  return out;
}

std::vector<std::string> temporary_files_under(const fs::path& root) {
  return paths_under(root, [](const std::string& name) { return base::is_temporary_sibling(name); });
}

class ProjectFinalizeCutE2eTest : public ::testing::Test {
 protected:
  ProjectFinalizeCutE2eTest() : store_(manager_) {
    fs::create_directories(root_);
    manager_.set_default("GetSession", Reply::message(writable_session()));
  }

  AgentProcess& start() {
    agent_ = std::make_unique<AgentProcess>(agent_env(manager_, model_, root_), dir_);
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
  return paths_under(root, [](const std::string& name) { return name.find(".conflict.") != std::string::npos; });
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

// A tool, not part of the suite (run it with --gtest_also_run_disabled_tests
// and --gtest_filter='*KillLoop*'): finalisations of a large change (2,000
// files changed, 300 new, 100 deleted, 40 merged with the host's edits of
// main) killed at points spread over the finalisation, each followed by the
// same session's next run in a new process; after it, the store must hold
// exactly main's files. KILL_LOOP_SECONDS bounds the loop (default 600).
class FinalizeKillLoop {
 public:
  static constexpr int kChanged = 2000;
  static constexpr int kNew = 300;
  static constexpr int kDeleted = 100;
  static constexpr int kMerged = 40;

  FinalizeKillLoop() : store_(manager_) {
    fs::create_directories(root_);
    manager_.set_default("GetSession", Reply::message(writable_session()));
    for (int i = 0; i < kChanged + kDeleted; ++i) store_.put(kProject, "f/" + std::to_string(i) + ".txt", "v1\n");
    for (int i = 0; i < kMerged; ++i) store_.put(kProject, "m/" + std::to_string(i) + ".txt", merge_text("top", "end"));
  }

  static std::string merge_text(const std::string& first, const std::string& last) {
    std::string out = first + "\n";
    for (int l = 0; l < 30; ++l) out += "line " + std::to_string(l) + "\n";
    return out + last + "\n";
  }

  // Runs the change, kills the process `delay` after the model's last reply
  // (never when nullopt), and returns how long that finalisation took when
  // it was not killed.
  std::optional<std::chrono::milliseconds> first_run(std::optional<std::chrono::microseconds> delay) {
    manager_.push("GetPendingMessages", pending({user_message("m1", "change everything")}));
    manager_.push("CreateAssistantMessage", assistant_created("am-1"));
    std::string session_text;
    for (char ch : merge_text("TOP", "end")) session_text += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    const std::string command = "for i in $(seq 0 " + std::to_string(kChanged - 1) +
                                "); do echo v2 >> f/$i.txt; done; for i in $(seq " + std::to_string(kChanged) + " " +
                                std::to_string(kChanged + kDeleted - 1) + "); do rm f/$i.txt; done; mkdir -p n; " +
                                "for i in $(seq 0 " + std::to_string(kNew - 1) + "); do echo new > n/$i.txt; done; " +
                                "for i in $(seq 0 " + std::to_string(kMerged - 1) + "); do printf '" + session_text +
                                "' > m/$i.txt; done";
    model_.push(test_support::ModelReply::stream()
                    .stall()
                    .event(chunks::tool_call(0, "call_1", "bash", base::Json{{"command", command}}.dump()))
                    .event(chunks::finish("tool_calls"))
                    .done());
    model_.push(
        test_support::ModelReply::stream().event(chunks::text("Changed.")).event(chunks::finish("stop")).done());
    AgentProcess& agent = start();
    agent.write_line(std::string(R"({"type":"ping","session_id":")") + kSession + "\"}");
    if (!model_.wait_for_requests(1, kBound)) return std::nullopt;
    // Main moves on beside the session, as another session's merge moves
    // it, keeping the version it replaced as a merge base: these files merge.
    const std::string base_text = merge_text("top", "end");
    fs::create_directories(main_ / ".nivra/blobs");
    (void)base::atomic_write(main_ / ".nivra/blobs" / project_fs::sha256_hex(base_text), base_text);
    for (int i = 0; i < kMerged; ++i) {
      (void)base::atomic_write(main_ / ("m/" + std::to_string(i) + ".txt"), merge_text("top", "END"));
    }
    model_.release_stalls();
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (model_.replies_played() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    const auto from = std::chrono::steady_clock::now();
    if (delay) {
      std::this_thread::sleep_for(*delay);
      ::kill(agent.pid(), SIGKILL);
      agent.wait_exit(kBound);
      return std::nullopt;
    }
    agent.wait_for_log("project fs finalized: session changes synced to main and S3", kBound);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
    agent.close_stdin();
    agent.wait_exit(kBound);
    return took;
  }

  // The same session's next run, which changes nothing.
  bool second_run() {
    manager_.push("GetPendingMessages", pending({user_message("m2", "anything left?")}));
    manager_.push("CreateAssistantMessage", assistant_created("am-2"));
    model_.push(test_support::ModelReply::stream().event(chunks::text("No.")).event(chunks::finish("stop")).done());
    AgentProcess& agent = start();
    agent.write_line(std::string(R"({"type":"ping","session_id":")") + kSession + "\"}");
    const bool done =
        agent.wait_for_log("project fs finalized: session changes synced to main and S3", kBound).has_value();
    agent.close_stdin();
    agent.wait_exit(kBound);
    return done;
  }

  // What differs between main's visible files and the store's live ones.
  std::string disagreement() const {
    std::map<std::string, std::string> in_main;
    for (auto it = fs::recursive_directory_iterator(main_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      // Conflict copies go to the store under their file's own path, apart.
      if (name.front() == '.' || name.find(".conflict.") != std::string::npos) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) {
        in_main[it->path().lexically_relative(main_).generic_string()] = base::read_file(it->path()).value_or("");
      }
    }
    const auto in_store = store_.live_contents(kProject);
    size_t stale = 0, missing = 0, extra = 0;
    std::string first;
    for (const auto& [path, content] : in_main) {
      auto it = in_store.find(path);
      if (it == in_store.end()) {
        if (missing++ == 0 && first.empty()) first = "missing " + path;
      } else if (it->second != content) {
        if (stale++ == 0 && first.empty()) first = "stale " + path + ": main " + content + " store " + it->second;
      }
    }
    for (const auto& [path, content] : in_store) {
      if (!in_main.contains(path) && extra++ == 0 && first.empty()) first = "extra " + path;
    }
    if (stale + missing + extra == 0) return "";
    return std::to_string(stale) + " stale, " + std::to_string(missing) + " missing, " + std::to_string(extra) +
           " extra in the store (" + first + "); main holds " + std::to_string(in_main.size()) + " files";
  }

  // What the model was told of its command.
  std::string tool_result() const {
    std::string out;
    for (const auto& r : model_.requests()) {
      const auto body = r.json();
      if (!body.contains("messages")) continue;
      for (const auto& m : body["messages"]) {
        if (m.value("role", "") == "tool") out = m["content"].dump();
      }
    }
    return out;
  }

  size_t upsert_batches() const { return manager_.requests("UpsertProjectFilesMetadata").size(); }
  size_t deletion_requests() const { return manager_.requests("MarkProjectFilesDeleted").size(); }
  std::string stdout_text() const {
    std::string out = stdout_;
    if (agent_) {
      for (const auto& line : agent_->stdout_lines()) out += line + "\n";
    }
    return out;
  }

 private:
  AgentProcess& start() {
    if (agent_) {
      for (const auto& line : agent_->stdout_lines()) stdout_ += line + "\n";
    }
    agent_ = std::make_unique<AgentProcess>(agent_env(manager_, model_, root_), dir_);
    return *agent_;
  }

  test_support::FakeWorkspaceManager manager_;
  test_support::FakeFileStore store_;
  test_support::ScriptedModelServer model_;
  test_support::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  fs::path root_ = dir_ / "workspace";
  fs::path main_ = root_ / kProject;
  std::unique_ptr<AgentProcess> agent_;
  std::string stdout_;
};

TEST(FinalizeKillLoopTool, DISABLED_KillLoop) {
  const char* budget_text = std::getenv("KILL_LOOP_SECONDS");
  const auto budget = std::chrono::seconds(budget_text != nullptr ? std::atoi(budget_text) : 600);
  const auto end = std::chrono::steady_clock::now() + budget;
  std::chrono::milliseconds span{0};
  {
    FinalizeKillLoop loop;
    auto took = loop.first_run(std::nullopt);
    ASSERT_TRUE(took) << loop.stdout_text();
    span = *took;
    ASSERT_EQ(loop.disagreement(), "") << loop.tool_result();
  }
  std::printf("finalisation takes %lld ms unkilled\n", static_cast<long long>(span.count()));
  std::mt19937 random(12345);
  int points = 0, faults = 0;
  while (std::chrono::steady_clock::now() < end) {
    // Spread over the finalisation, and a little beyond it.
    const auto delay =
        std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, span.count() * 1100)(random));
    FinalizeKillLoop loop;
    loop.first_run(delay);
    const size_t batches = loop.upsert_batches(), deletions = loop.deletion_requests();
    const bool finished = loop.second_run();
    const std::string differs = loop.disagreement();
    ++points;
    if (!finished || !differs.empty()) {
      ++faults;
      ADD_FAILURE() << "killed " << delay.count() << " us after the last reply (" << batches << " upsert batches, "
                    << deletions
                    << " deletion requests before the kill): " << (finished ? differs : "the next run did not finalise")
                    << "\n"
                    << loop.stdout_text();
    }
  }
  std::printf("kill points tried: %d, faults: %d\n", points, faults);
}

INSTANTIATE_TEST_SUITE_P(Kills, ProjectFinalizeKillE2eTest,
                         ::testing::Values(KillCase{"WhileUploading", "UpsertProjectFilesMetadata", false},
                                           KillCase{"WhileMarkingDeletions", "MarkProjectFilesDeleted", false},
                                           KillCase{"BeforeTheBaseWasSaved", "UpsertProjectFilesMetadata", true}),
                         [](const ::testing::TestParamInfo<KillCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e
