// A run's file scope against the fake manager and its file store: which
// sessions get their project directory, the chat attachments and project
// files a message names brought into the run's working directory (and the
// paths that may not be looked at), and the failed runs when they cannot be.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/test_env.h"
#include "git_project_fs/git_test_support.h"
#include "runner/agent_runner.h"
#include "runner/queued_run_events.h"
#include "runner/runner_test_support.h"
#include "runner/stored_session.h"
#include "runtime/child_process.h"
#include "runtime/testing.h"
#include "sandbox/os.h"
#include "tests/support/fake_file_store.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/peers.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_dir.h"

namespace runner {
namespace {

namespace fs = std::filesystem;
using test_support::Reply;

using test::read_file;
using test::write_file;

class InitRunFsTest : public test::RunnerTest {
 protected:
  InitRunFsTest() : store_(fake_) {
    store_.put("p1", "docs/a.md", "project doc\n");
    write_file(root_.path() / "outside.txt", "not the run's\n");
  }

  SessionTurn turn(std::string prompt = "hi", std::vector<std::string> media = {}) const {
    SessionTurn t;
    t.session_id = "s1";
    t.assistant_id = "asst-1";
    t.message_id = "user-1";
    t.session.key = "s1";
    t.session.project_id = "p1";
    t.session.file_system_type = "regular";
    t.prompt = std::move(prompt);
    t.media = std::move(media);
    return t;
  }

  // init_run_fs, then prepare_run_scope with what it gave, as a run does.
  base::Result<RunScope> scope_of(const SessionTurn& t) {
    return runtime::testing::run([&]() -> runtime::Task<base::Result<RunScope>> {
      CO_TRY_ASSIGN(auto context, co_await runner_->init_run_fs(t));
      co_return co_await runner_->prepare_run_scope(t, std::move(context));
    });
  }

  void chat_object(const std::string& content) {
    proto::GetChatObjectResponse r;
    r.set_content(content);
    fake_.push("GetChatObject", Reply::message(r));
  }

  // The failed run as the manager saw it: the message closed "stopped" with
  // the text, then a failed agent_end carrying it.
  void expect_failed_run(const std::string& text) {
    const auto updates = since("UpdateMessageStatus");
    ASSERT_EQ(updates.size(), 1u) << text;
    EXPECT_EQ(updates[0].as<proto::UpdateMessageStatusRequest>().status(), "stopped");
    EXPECT_EQ(updates[0].as<proto::UpdateMessageStatusRequest>().content(), text);
    const auto events = since("PublishAgentEvent");
    ASSERT_EQ(events.size(), 1u) << text;
    EXPECT_EQ(events[0].as<proto::PublishAgentEventRequest>().event(),
              failed_agent_end_json("s1", "asst-1", text, text));
  }

  // A scope that a case expects refused: its text, and the run it ended.
  void expect_refused(const base::Result<RunScope>& scope, const std::string& failure, const std::string& label) {
    ASSERT_FALSE(scope) << label;
    EXPECT_EQ(scope.error().to_string(), failure);
    expect_failed_run(failure);
  }

  // The requests of one method since the last mark().
  void mark() { mark_ = fake_.requests().size(); }
  std::vector<test_support::RecordedRequest> since(std::string_view method) const {
    std::vector<test_support::RecordedRequest> out;
    const auto all = fake_.requests();
    for (size_t i = mark_; i < all.size(); ++i) {
      if (all[i].method == method) out.push_back(all[i]);
    }
    return out;
  }

  fs::path session_dir() const { return root_.path() / "p1" / ".nivra" / "sessions" / "s1"; }
  fs::path scratch_dir() const { return root_.path() / ".nivra" / "scratch" / "s1"; }

  test_support::FakeFileStore store_;
  size_t mark_ = 0;
};

TEST_F(InitRunFsTest, WhoWorksInTheProjectAndHow) {
  struct Case {
    std::optional<std::string> file_access;
    std::optional<std::string> project_id;
    bool project_dir;
    bool read_only;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "p1", true, false},     {"  ", "p1", true, false},     {"write", "p1", true, false},
      {" read_only ", "p1", true, true},     {"WRITE", "p1", false, false}, {"uploads_only", "p1", false, false},
      {"write", std::nullopt, false, false}, {"write", "  ", false, false}, {"read_only", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const std::string label = c.file_access.value_or("<none>") + " / " + c.project_id.value_or("<none>");
    fs::remove_all(session_dir());
    const size_t calls_before = fake_.requests().size();
    SessionTurn t = turn();
    t.session.file_access = parse_file_access(c.file_access);
    t.session.project_id = c.project_id;
    auto scope = scope_of(t);
    ASSERT_TRUE(scope) << label << ": " << scope.error().to_string();
    EXPECT_EQ(scope->fs_context.has_value(), c.project_dir) << label;
    EXPECT_EQ(scope->read_only_project, c.read_only) << label;
    EXPECT_EQ(scope->sandbox.os_jail_required, c.read_only) << label;
    EXPECT_FALSE(scope->is_git_project) << label;
    if (c.project_dir) {
      EXPECT_EQ(scope->root, session_dir()) << label;
      EXPECT_EQ(read_file(session_dir() / "docs/a.md"), "project doc\n") << label;
      EXPECT_EQ(scope->sandbox.root, c.read_only ? session_dir() / ".nivra" / "scratch" : session_dir()) << label;
      EXPECT_EQ(scope->fs_context->main_dir, root_.path() / "p1") << label;
    } else {
      EXPECT_EQ(scope->root, scratch_dir()) << label;
      EXPECT_FALSE(fs::exists(session_dir())) << label;
      // Nothing of the project is fetched for a run that does not work in it.
      EXPECT_EQ(fake_.requests().size(), calls_before) << label;
    }
  }
}

// A read-only session's commands, under the real jail and the layout the
// run gives them (working directory the session copy, sandbox root its
// scratch directory, all below a workspace under /tmp, which every jail may
// otherwise write): the scratch directory is writable, nothing else of the
// project is, not the copy, not main, not another session's copy.
TEST_F(InitRunFsTest, AReadOnlySessionsCommandsWriteOnlyItsScratch) {
  if (!sandbox::os::bwrap_probe().works) return test_support::skip_without("bwrap", sandbox::os::bwrap_probe().error);
  const fs::path main = root_.path() / "p1";
  write_file(main / ".nivra" / "sessions" / "s2" / "theirs.txt", "another session\n");
  SessionTurn t = turn();
  t.session.file_access = session::FileAccess::ReadOnly;
  auto scope = scope_of(t);
  ASSERT_TRUE(scope) << scope.error().to_string();
  ASSERT_TRUE(scope->read_only_project);
  ASSERT_TRUE(root_.path().string().starts_with("/tmp/")) << root_.path();
  auto run_command = [&](const std::string& script) {
    return runtime::testing::run([&]() -> runtime::Task<bool> {
      runtime::ChildSpec spec;
      spec.argv = {"bash", "-c", script};
      scope->sandbox.apply(spec, {});
      spec.cwd = scope->root.string();  // as bash runs it
      auto ex = co_await asio::this_coro::executor;
      auto child = runtime::spawn_child(ex, spec);
      if (!child) co_return false;
      co_return (co_await child->wait()).success();
    });
  };
  struct Case {
    std::string script;
    bool writes;
  };
  const Case cases[] = {
      {"echo x > .nivra/scratch/notes.txt", true},
      {"mkdir -p .nivra/scratch/deep/er && echo x > .nivra/scratch/deep/er/f", true},
      {"cat docs/a.md > .nivra/scratch/copy.md", true},
      {"echo x > made.txt", false},
      {"echo x >> docs/a.md", false},
      {"rm docs/a.md", false},
      {"mkdir newdir", false},
      {"echo x > .nivra/elsewhere", false},
      {"echo x > " + (main / "in-main.txt").string(), false},
      {"echo x >> " + (main / ".nivra" / "sessions" / "s2" / "theirs.txt").string(), false},
      {"mkdir " + (main / ".nivra" / "sessions" / "s3").string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(run_command(c.script), c.writes) << c.script;
  EXPECT_EQ(read_file(session_dir() / ".nivra" / "scratch" / "copy.md"), "project doc\n");
  EXPECT_EQ(read_file(session_dir() / "docs/a.md"), "project doc\n");
  EXPECT_FALSE(fs::exists(session_dir() / "made.txt"));
  EXPECT_FALSE(fs::exists(main / "in-main.txt"));
  EXPECT_EQ(read_file(main / ".nivra" / "sessions" / "s2" / "theirs.txt"), "another session\n");
}

TEST_F(InitRunFsTest, AttachmentsAndProjectFilesOfTheMessage) {
  // A link inside the session copy that leads out of it: a run made the copy
  // before, and the link is in it now.
  {
    auto first = scope_of(turn());
    ASSERT_TRUE(first) << first.error().to_string();
    fs::create_directory_symlink(root_.path(), session_dir() / "up");
    fs::create_symlink(root_.path() / "outside.txt", session_dir() / "out.txt");
  }
  struct Case {
    std::string prompt;
    std::vector<std::string> media;
    std::vector<std::string> objects;                        // GetChatObject answers, in order
    std::optional<std::string> failure;                      // the failed run's text; nullopt: the run goes on
    std::vector<std::pair<std::string, std::string>> files;  // expected under the session copy
  };
  const std::string missing_after_sync =
      "attachment sync failed: attachment file(s) not available in session "
      "working directory after sync: ";
  const std::vector<Case> cases = {
      {"look at <<file:.nivra/attachments/photo.png>> and <<file:docs/a.md>>",
       {"k1", "chat/7/Report.pdf"},
       {"png bytes", "pdf bytes"},
       std::nullopt,
       {{".nivra/attachments/photo.png", "png bytes"},
        {".nivra/attachments/Report.pdf", "pdf bytes"},
        {"docs/a.md", "project doc\n"}}},
      {"<<file:.nivra/attachments/a.png>> <<file:.nivra/attachments/b.png>>",
       {"k1", "  "},
       {},
       "attachment sync failed: chat attachment tags (2) exceed media keys (1)",
       {}},
      {"<<file:.nivra/attachments/a.png>>",
       {},
       {},
       "attachment sync failed: chat attachment tags present but message has no media keys",
       {}},
      // An attachment tag with a ".." component names no place: it is
      // dropped, and with no other tag nothing is fetched.
      {"<<file:.nivra/attachments/../../../../outside.txt>>", {"k1"}, {}, std::nullopt, {}},
      // Project files named by the message that lie outside the copy are
      // missing, however they are written, and never looked at.
      {"<<file:../../../../outside.txt>>", {}, {}, missing_after_sync + "../../../../outside.txt", {}},
      {"<<file:docs\\..\\..\\x>>", {}, {}, missing_after_sync + "docs/../../x", {}},
      {"<<file:/etc/passwd>> <<file:docs/a.md>>", {}, {}, missing_after_sync + "/etc/passwd", {}},
      {"<<file:up/outside.txt>> <<file:out.txt>>", {}, {}, missing_after_sync + "up/outside.txt, out.txt", {}},
      {"<<file:" + (session_dir() / "docs/a.md").string() + ">>", {}, {}, std::nullopt, {}},
      {"<<file:docs/none.md>>", {}, {}, missing_after_sync + "docs/none.md", {}},
  };
  for (const auto& c : cases) {
    mark();
    for (const auto& o : c.objects) chat_object(o);
    auto scope = scope_of(turn(c.prompt, c.media));
    if (c.failure) {
      expect_refused(scope, *c.failure, c.prompt);
    } else {
      ASSERT_TRUE(scope) << c.prompt << ": " << scope.error().to_string();
      EXPECT_TRUE(since("UpdateMessageStatus").empty()) << c.prompt;
    }
    EXPECT_EQ(since("GetChatObject").size(), c.objects.size()) << c.prompt;
    for (const auto& [path, content] : c.files) EXPECT_EQ(read_file(session_dir() / path), content) << path;
  }
  EXPECT_EQ(read_file(root_.path() / "outside.txt"), "not the run's\n");
}

TEST_F(InitRunFsTest, AFailedPreparationEndsTheRunWithItsStep) {
  SessionTurn t = turn();
  t.session.project_id = "../p1";
  auto scope = scope_of(t);
  ASSERT_FALSE(scope);
  const std::string text = "project filesystem init failed: invalid project id '../p1'";
  EXPECT_EQ(scope.error().to_string(), text);
  expect_failed_run(text);

  // The step's prefix stays; what the error says is scrubbed of credentials.
  base::Error error("clone https://x-access-token:ghs_secret@github.com/o/r.git failed");
  error.context("git clone https://bob:hunter2@example.com/r.git");
  const std::string shown = step_failure_text("project filesystem init failed: ", error);
  EXPECT_TRUE(shown.starts_with("project filesystem init failed: git clone https://")) << shown;
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("ghs_secret"), std::string::npos) << shown;
}

TEST_F(InitRunFsTest, AScratchRunGetsTheMessagesAttachments) {
  struct Case {
    std::string prompt;
    std::vector<std::string> media;
    std::vector<std::string> objects;
    std::optional<std::string> failure;
    std::vector<std::pair<std::string, std::string>> files;  // expected under the scratch directory
  };
  const std::vector<Case> cases = {
      {"hi", {}, {}, std::nullopt, {}},
      {"no tags", {"chat/1/report.pdf"}, {"pdf bytes"}, std::nullopt, {{".nivra/attachments/report.pdf", "pdf bytes"}}},
      {"<<file:.nivra/attachments/x.png>>",
       {},
       {},
       "attachment sync failed: chat attachment tags present but message has no media keys",
       {}},
      // The tag is dropped; its media key gets a name of its own.
      {"<<file:.nivra/attachments/../../escape.txt>>",
       {"k1"},
       {"k1 bytes"},
       std::nullopt,
       {{".nivra/attachments/k1", "k1 bytes"}}},
  };
  for (const auto& c : cases) {
    mark();
    for (const auto& o : c.objects) chat_object(o);
    SessionTurn t = turn(c.prompt, c.media);
    t.session.project_id.reset();
    auto scope = scope_of(t);
    if (c.failure) {
      expect_refused(scope, *c.failure, c.prompt);
    } else {
      ASSERT_TRUE(scope) << c.prompt << ": " << scope.error().to_string();
      EXPECT_EQ(scope->root, scratch_dir());
      EXPECT_FALSE(scope->fs_context);
    }
    EXPECT_EQ(since("GetChatObject").size(), c.objects.size()) << c.prompt;
    for (const auto& [path, content] : c.files) EXPECT_EQ(read_file(scratch_dir() / path), content) << path;
  }
  EXPECT_FALSE(fs::exists(root_.path() / ".nivra" / "escape.txt"));
}

// A whole run on the agent's own run task against the scripted model: the
// images the message names, as a chat attachment or as a project file, go
// with the prompt to a model that takes images, and only then.
TEST_F(InitRunFsTest, ImagesTheMessageNamesReachAVisionModel) {
  // A 1x1 PNG.
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
      "\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
      "\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      69);
  store_.put("p1", "pic.png", png);
  test_support::ScriptedModelServer model;
  env_.set("OPENAI_BASE_URL", model.base_url());
  struct Case {
    const char* label;
    std::string prompt;
    std::vector<std::string> media;
    bool vision;  // at the message and at the model
    size_t images;
  };
  const std::vector<Case> cases = {
      {"chat attachment", "what is in <<file:.nivra/attachments/pic.png>>?", {"chat/1/pic.png"}, true, 1},
      {"project file", "what is in <<file:pic.png>>?", {}, true, 1},
      {"a model without vision gets the text", "what is in <<file:pic.png>>?", {}, false, 0},
  };
  size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.media.empty()) chat_object(png);
    proto::GetModelInfoResponse info;
    info.set_found(true);
    info.set_supports_vision(c.vision);
    fake_.push("GetModelInfo", Reply::message(info));
    model.push(test_support::ModelReply::stream()
                   .event(test_support::model_chunks::text("A green dot."))
                   .event(test_support::model_chunks::finish("stop"))
                   .done());
    SessionTurn t = turn(c.prompt, c.media);
    t.supports_vision = c.vision;
    t.user_id = "u-1";
    auto outcome = runtime::testing::run([&]() -> runtime::Task<base::Result<RunOutcome>> {
      runner_->aborts()->begin_start(t.session_id);
      co_return co_await runner_->run_session(std::move(t));
    });
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    ASSERT_EQ(model.request_count(), ++requests);
    const auto body = model.requests().back().json();
    const auto& prompt = body["messages"].back();
    ASSERT_EQ(prompt["role"], "user");
    size_t images = 0;
    if (prompt["content"].is_array()) {
      for (const auto& part : prompt["content"]) {
        if (part["type"] != "image_url") continue;
        ++images;
        EXPECT_TRUE(part["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));
      }
    }
    EXPECT_EQ(images, c.images) << prompt.dump();
  }
}

// A whole run of a project session whose run task writes into the session's
// copy while another session changed the same file in main: the merge's
// conflict reaches the outcome and rides on the assistant message with the
// status the run ended in, never turning a paused or failed run into a
// finished one.
TEST_F(InitRunFsTest, ARunsConflictsKeepTheStatusItEndedIn) {
  struct Case {
    const char* label;
    RunEvent last;
    const char* status;
  };
  run_event::Done done;
  done.final_text = "edited";
  const std::vector<Case> cases = {
      {"done", done, "done"},
      {"paused", run_event::Paused{"ask", "call-1", "call-1"}, "paused"},
      {"failed", run_event::Error{"the model failed"}, "stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string session_id = std::string("run-") + c.label;
    const fs::path copy = root_.path() / "p1" / ".nivra" / "sessions" / session_id;
    runner_->set_run_starter([&](RunStart start) -> runtime::Task<StartedRun> {
      auto [tx, rx] = runtime::make_bounded_queue<RunEvent>(16);
      // What the agent would do in its working directory, and another
      // session's change to main that lands meanwhile.
      write_file(copy / "docs/a.md", "this run's edit\n");
      write_file(root_.path() / "p1" / "docs/a.md", "another session's edit\n");
      // Named events: g++ 12 mishandles temporaries inside co_await.
      auto play = [](runtime::Sender<RunEvent> out, RunEvent last) -> runtime::Task<void> {
        RunEvent text = run_event::Text{"edited"};
        co_await out.send(std::move(text));
        co_await out.send(std::move(last));
      };
      auto task = runtime::spawn(start.executor, play(std::move(tx), c.last));
      auto abort = task.abort_handle();
      co_return StartedRun{std::make_unique<QueuedRunEvents>(std::move(rx), abort), abort};
    });
    SessionTurn t = turn();
    t.session_id = session_id;
    t.session.key = session_id;
    t.user_id = "u-1";
    mark();
    auto outcome = runtime::testing::run([&]() -> runtime::Task<base::Result<RunOutcome>> {
      runner_->aborts()->begin_start(t.session_id);
      co_return co_await runner_->run_session(std::move(t));
    });
    if (std::string_view(c.status) == "stopped") {
      EXPECT_FALSE(outcome);
    } else {
      ASSERT_TRUE(outcome) << outcome.error().to_string();
      ASSERT_EQ(outcome->file_conflicts.size(), 1u);
      EXPECT_EQ(outcome->file_conflicts[0].path, "docs/a.md");
    }
    const auto updates = since("UpdateMessageStatus");
    ASSERT_FALSE(updates.empty());
    const auto last = updates.back().as<proto::UpdateMessageStatusRequest>();
    EXPECT_NE(last.metadata_json().find("\"file_conflicts\""), std::string::npos);
    EXPECT_EQ(last.status(), c.status);
    if (std::string_view(c.status) != "done") {
      for (const auto& u : updates) EXPECT_NE(u.as<proto::UpdateMessageStatusRequest>().status(), "done");
    }
    EXPECT_EQ(since("PublishAgentEvent").size(), 1u);  // the conflicts event
    // The project keeps the other session's edit; this run's is kept beside it.
    EXPECT_EQ(read_file(root_.path() / "p1" / "docs/a.md"), "another session's edit\n");
    write_file(root_.path() / "p1" / "docs/a.md", "project doc\n");
  }
}

// The run stays registered until its files are finalised: a stop that
// arrives while the session's changes are merged and reported still finds
// the run (and nothing of the finished run task is left to abort).
TEST_F(InitRunFsTest, AStopDuringFinalisationStillFindsTheRun) {
  const std::string session_id = "run-finalising";
  const fs::path copy = root_.path() / "p1" / ".nivra" / "sessions" / session_id;
  runner_->set_run_starter([&](RunStart start) -> runtime::Task<StartedRun> {
    auto [tx, rx] = runtime::make_bounded_queue<RunEvent>(16);
    write_file(copy / "docs/a.md", "this run's edit\n");
    write_file(root_.path() / "p1" / "docs/a.md", "another session's edit\n");
    auto play = [](runtime::Sender<RunEvent> out) -> runtime::Task<void> {
      run_event::Done done;
      done.final_text = "edited";
      RunEvent last = std::move(done);
      co_await out.send(std::move(last));
    };
    auto task = runtime::spawn(start.executor, play(std::move(tx)));
    auto abort = task.abort_handle();
    co_return StartedRun{std::make_unique<QueuedRunEvents>(std::move(rx), abort), abort};
  });
  // The conflicts event goes out while the files are finalised; the stop
  // comes then, on the loop.
  std::optional<runtime::Executor> loop;
  std::optional<bool> stopped;
  fake_.push("PublishAgentEvent", Reply::handler([&](const test_support::RecordedRequest&) {
               std::promise<bool> seen;
               std::future<bool> answer = seen.get_future();
               asio::post(*loop, [&] { seen.set_value(runner_->aborts()->abort(session_id)); });
               stopped = answer.get();
               return Reply::message(proto::PublishAgentEventResponse{});
             }));
  SessionTurn t = turn();
  t.session_id = session_id;
  t.session.key = session_id;
  t.user_id = "u-1";
  auto outcome = runtime::testing::run([&]() -> runtime::Task<base::Result<RunOutcome>> {
    loop = co_await asio::this_coro::executor;
    runner_->aborts()->begin_start(t.session_id);
    co_return co_await runner_->run_session(std::move(t));
  });
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_EQ(outcome->file_conflicts.size(), 1u);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(*stopped);
  write_file(root_.path() / "p1" / "docs/a.md", "project doc\n");
}

// A git project's session works in its worktree: the scope records it as
// one, and a project file the message names that the worktree lacks fails
// the run at once (a worktree is never re-synced).
TEST_F(InitRunFsTest, AGitSessionWorksInItsWorktree) {
  fs::remove_all(root_.path() / "p1");  // no regular project here
  namespace gt = git_project_fs::test;
  const fs::path work = root_.path() / "upstream-work";
  const fs::path served = root_.path() / "served.git";
  fs::create_directories(work);
  gt::git_ok(work, {"init", "-q", "-b", "trunk"});
  gt::commit(work, "docs/a.md", "in git");
  gt::git_ok(root_.path(), {"init", "-q", "--bare", "-b", "trunk", served.string()});
  gt::git_ok(work, {"push", "-q", served.string(), "trunk"});
  // The project's clone is there already; without a token URL it is used
  // as it stands.
  gt::git_ok(root_.path(), {"clone", "-q", "-b", "trunk", served.string(), (root_.path() / "p1").string()});
  proto::GetGitCloneCredentialsResponse creds;
  creds.set_ok(true);
  creds.set_clone_url("file://" + served.string());
  creds.set_default_branch("trunk");
  fake_.set_default("GetGitCloneCredentials", Reply::message(creds));

  SessionTurn t = turn("Fix the docs <<file:docs/a.md>>");
  t.session.file_system_type = "git";
  auto scope = scope_of(t);
  ASSERT_TRUE(scope) << scope.error().to_string();
  ASSERT_TRUE(scope->fs_context);
  EXPECT_TRUE(scope->is_git_project);
  EXPECT_EQ(scope->fs_context->file_system_type, "git");
  EXPECT_EQ(scope->root, scope->fs_context->session_dir);
  EXPECT_EQ(scope->sandbox.root, scope->root);
  EXPECT_EQ(read_file(scope->root / "docs/a.md"), "in git\n");
  EXPECT_NE(scope->root, session_dir());

  mark();
  t.prompt = "<<file:docs/none.md>> <<file:../../../../outside.txt>>";
  auto missing = scope_of(t);
  ASSERT_FALSE(missing);
  const std::string text =
      "attachment sync failed: attachment file(s) not available in session working directory: "
      "docs/none.md, ../../../../outside.txt";
  EXPECT_EQ(missing.error().to_string(), text);
  expect_failed_run(text);
}

}  // namespace
}  // namespace runner
