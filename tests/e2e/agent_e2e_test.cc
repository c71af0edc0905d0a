// The agent executable end to end: started as the desktop host starts it,
// driven over its standard input, answering on its standard output, talking
// to the fake workspace manager.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/checkpoint.h"
#include "base/file.h"
#include "base/json.h"
#include "base/utf8.h"
#include "git_project_fs/git_http_remote_test_support.h"
#include "git_project_fs/git_test_support.h"
#include "manager/endpoint.h"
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
using namespace std::chrono_literals;
using test_support::FakeWorkspaceManager;
using test_support::Reply;
using ::testing::HasSubstr;

// Generous bounds for a sanitizer build on a loaded machine; a passing test
// never waits for them.
constexpr auto kBound = 60s;

// Holds one scripted answer of the fake manager until the test opens it, so
// a command can be sent while the agent is known to wait at that call.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // On the fake's server thread; bounded, so a failing test cannot hang.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kBound, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The stored session of a chat without a project.
Reply chat_session(std::string id) {
  proto::Session session;
  session.set_id(std::move(id));
  return Reply::message(session);
}

// The answer to the run's CreateAssistantMessage.
Reply assistant_created(std::string id) {
  proto::AssistantMessageCreated created;
  created.set_id(std::move(id));
  return Reply::message(created);
}

// "Method" or "Method <what it carried>" for the road's requests.
std::string road_step(const test_support::RecordedRequest& r) {
  if (r.method == "UpdateMessageStatus") {
    auto m = r.as<proto::UpdateMessageStatusRequest>();
    return "UpdateMessageStatus " + m.message_id() + " " + m.status();
  }
  if (r.method == "CreateAssistantMessage") {
    return "CreateAssistantMessage for " + r.as<proto::CreateAssistantMessageRequest>().parent_message_id();
  }
  if (r.method == "PublishAgentEvent") {
    auto event = base::parse_strict(r.as<proto::PublishAgentEventRequest>().event());
    return "PublishAgentEvent " + (event ? event->value("type", "?") : std::string("unparsable"));
  }
  return r.method;
}

// Whether the chat's tool message for the call holds `text`.
bool tool_result_mentions(const base::Json& messages, std::string_view tool_call_id, std::string_view text) {
  bool seen = false;
  for (const auto& m : messages) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == tool_call_id) {
      seen = m.dump().find(text) != std::string::npos;
    }
  }
  return seen;
}

class AgentE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }
  void TearDown() override {
    for (auto& gate : gates_) gate->open();
    agent_.reset();
  }

  // A gate that TearDown opens in any case.
  std::shared_ptr<Gate> gate() { return gates_.emplace_back(std::make_shared<Gate>()); }

  // The methods the manager saw, in arrival order, as road_step names them.
  std::vector<std::string> road() const {
    std::vector<std::string> out;
    for (const auto& r : manager_.requests()) out.push_back(road_step(r));
    return out;
  }

  // The environment the host gives the agent, plus `extra`.
  AgentProcess::Env env(AgentProcess::Env extra = {}) const {
    AgentProcess::Env e = {{"WORKSPACE_TOKEN", "wt-e2e"},
                           {"WORKSPACE_RPC_ADDR", manager_.address()},
                           {"WORKSPACE_ROOT", root_.string()},
                           {"SESSION_WARM_IDLE_TIMEOUT_SECS", "1"}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  AgentProcess& start(AgentProcess::Env e, const fs::path& cwd) {
    agent_ = std::make_unique<AgentProcess>(e, cwd);
    return *agent_;
  }
  AgentProcess& start(AgentProcess::Env e) { return start(std::move(e), dir_); }
  AgentProcess& start() { return start(env()); }

  // An open pause checkpoint, and its writing under the workspace root the
  // agent uses.
  static agent::checkpoint::PauseCheckpoint open_checkpoint(std::string session_id, std::string assistant_message_id,
                                                            std::string tool_call_id, std::string kind = "ask") {
    agent::checkpoint::PauseCheckpoint cp;
    cp.session_id = std::move(session_id);
    cp.assistant_message_id = std::move(assistant_message_id);
    cp.tool_call_id = std::move(tool_call_id);
    cp.kind = std::move(kind);
    return cp;
  }
  ::testing::AssertionResult put_checkpoint(const agent::checkpoint::PauseCheckpoint& cp) const {
    auto written = agent::checkpoint::write_checkpoint_at(root_, cp);
    if (written) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << written.error().to_string();
  }

  // Waits for a log line; fails the test (and says what was seen) when it
  // does not come.
  std::string expect_log(std::string_view message, size_t from = 0) {
    auto line = agent_->wait_for_log(message, kBound, from);
    if (!line) {
      ADD_FAILURE() << "no log line \"" << message << "\"; stdout was:\n" << joined_stdout();
      return {};
    }
    return *line;
  }
  // Closes stdin and expects a clean exit.
  void expect_clean_exit() {
    agent_->close_stdin();
    auto status = agent_->wait_exit(kBound);
    ASSERT_TRUE(status.has_value()) << "agent did not exit; stdout:\n" << joined_stdout();
    EXPECT_EQ(*status, 0) << "stdout:\n" << joined_stdout() << "\nstderr:\n" << agent_->stderr_text();
    EXPECT_EQ(agent_->count_log("local agent stdin closed, exiting"), 1u);
  }
  std::string joined_stdout() const {
    std::string out;
    for (const auto& line : agent_->stdout_lines()) out += line + "\n";
    return out;
  }

  // The manager's record of every tool call: found, with this status (and
  // summary once completed).
  void answer_tool_call_results(std::string status, std::string summary = {}) {
    proto::GetToolCallResultResponse record;
    record.set_found(true);
    record.set_status(std::move(status));
    if (!summary.empty()) record.set_result_summary(std::move(summary));
    manager_.set_default("GetToolCallResult", Reply::message(record));
  }

  // Whether the first process stored the assistant message as paused.
  bool stored_as_paused(std::string_view assistant_message_id) const {
    for (const auto& u : manager_.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus")) {
      if (u.message_id() == assistant_message_id && u.status() == "paused") return true;
    }
    return false;
  }

  // The session's messages as the manager holds them after a paused run: the
  // user's message, then the run's tool-call and tool-result rows under ids
  // of the manager's (each handed to `check_row` first).
  proto::SessionMessages stored_history(
      const proto::Message& user,
      const std::function<void(const proto::CreateAssistantMessageRequest&)>& check_row = {}) const {
    proto::SessionMessages history;
    *history.add_messages() = user;
    int rows = 0;
    for (const auto& r : manager_.requests_as<proto::CreateAssistantMessageRequest>("CreateAssistantMessage")) {
      if (r.role() != "tool_call" && r.role() != "tool_result") continue;
      if (check_row) check_row(r);
      proto::Message row;
      row.set_id("row-" + std::to_string(++rows));
      row.set_role(r.role());
      row.set_content(r.content());
      *history.add_messages() = row;
    }
    return history;
  }

  // The run the manager keeps for the message, from the last snapshot the
  // first process stored.
  proto::AgentRun stored_run(std::string assistant_message_id) const {
    proto::AgentRun seed;
    seed.set_message_id(std::move(assistant_message_id));
    const auto snapshots = manager_.requests_as<proto::CreateAgentRunRequest>("CreateAgentRun");
    if (snapshots.empty()) {
      ADD_FAILURE() << "no run snapshot was stored";
      return seed;
    }
    for (const auto& step : snapshots.back().steps()) {
      auto* s = seed.add_steps();
      s->set_type(step.type());
      s->set_name(step.name());
      s->set_arguments(step.arguments());
      s->set_content(step.content());
    }
    return seed;
  }

  // What the manager answers the next process once the paused call is
  // settled: the call completed with `summary`, an empty first drain, then
  // the user's message queued again under the paused assistant message,
  // with the session's history and run as the first process stored them.
  void queue_resumed_turn(std::string summary, const proto::Message& user, const std::string& assistant_message_id,
                          const proto::SessionMessages& history, const proto::AgentRun& seed) {
    answer_tool_call_results("completed", std::move(summary));
    manager_.push("GetPendingMessages", pending({}));
    proto::Message requeued = user;
    requeued.set_assistant_message_id(assistant_message_id);
    manager_.push("GetPendingMessages", pending({requeued}));
    manager_.set_default("GetSessionMessages", Reply::message(history));
    manager_.set_default("GetAgentRun", Reply::message(seed));
  }

  // How many times the manager was asked for a tool call's record since
  // request number `from`; every such lookup must name `tool_call_id`.
  size_t tool_call_lookups_since(size_t from, std::string_view tool_call_id) const {
    const std::vector<test_support::RecordedRequest> all = manager_.requests();
    size_t lookups = 0;
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].method != "GetToolCallResult") continue;
      ++lookups;
      EXPECT_EQ(all[i].as<proto::GetToolCallResultRequest>().tool_call_id(), tool_call_id);
    }
    return lookups;
  }

  FakeWorkspaceManager manager_;
  test_support::ScriptedModelServer model_;
  std::vector<std::shared_ptr<Gate>> gates_;
  test_support::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  fs::path root_ = dir_ / "workspace";
  std::unique_ptr<AgentProcess> agent_;
};

// Start-up failures end the process with status 1, the error logged and the
// debug rendering on standard error; the loop never starts.
TEST_F(AgentE2eTest, StartUpFailuresExitWithStatusOne) {
  struct Case {
    std::string name;
    std::optional<std::string> token;  // nullopt: unset
    std::string address;               // empty: the fake manager's
    std::string error;                 // the outermost message, as standard error and the log quote it
    bool token_read;                   // the loop got past the token and logged its start
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, "", "WORKSPACE_TOKEN environment variable is required", false},
      {"not UTF-8", std::string("wt-\xff\xfe"), "", "WORKSPACE_TOKEN environment variable is required", false},
      {"not a header value", std::string("wt\x01x"), "", "WORKSPACE_TOKEN contains invalid gRPC metadata characters",
       true},
      // The address as it was given, not with the scheme the client adds.
      {"an address with a scheme", std::string("wt"), "http://127.0.0.1:4456",
       R"(invalid workspace manager address \"http://127.0.0.1:4456\" (expected host:port, without a scheme))", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess::Env e = env();
    if (c.token) {
      e["WORKSPACE_TOKEN"] = *c.token;
    } else {
      e.erase("WORKSPACE_TOKEN");
    }
    if (!c.address.empty()) e["WORKSPACE_RPC_ADDR"] = c.address;
    AgentProcess& agent = start(e);
    agent.close_stdin();
    auto status = agent.wait_exit(kBound);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1) << joined_stdout();
    // Standard error: the whole chain, quoted; the log line: the error itself.
    const std::string err = agent.stderr_text();
    EXPECT_THAT(err, ::testing::StartsWith("Error: \"" + c.error));
    EXPECT_THAT(err, ::testing::EndsWith("\"\n"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    const std::string error = expect_log("agent exited with an error");
    EXPECT_EQ(parse_log_line(error)->level, "ERROR");
    EXPECT_EQ(log_field(error, "error"), "\"" + c.error + "\"");
    EXPECT_EQ(agent.count_log("local agent ready, listening on stdin for pings"), 0u);
    EXPECT_EQ(agent.count_log("starting local agent (stdin mode)"), c.token_read ? 1u : 0u);
    EXPECT_TRUE(manager_.requests().empty());
  }
}

// The start line names the address the client dials: WORKSPACE_RPC_ADDR,
// else WORKSPACE_MANAGER_GRPC_ADDR, else WORKSPACE_MANAGER_ACTOR_ADDR (a
// blank one counts as unset), else the built-in default. Where the address
// is the fake manager's, a ping reaches it there.
TEST_F(AgentE2eTest, TheStartLineNamesTheAddressTheClientDials) {
  const std::string fake = manager_.address();
  const std::string unused = "127.0.0.1:1";
  struct Case {
    std::string name;
    std::map<std::string, std::string> addresses;  // the three variables; one left out is unset
    std::string dialled;
  };
  const std::vector<Case> cases = {
      {"the address itself, trimmed",
       {{"WORKSPACE_RPC_ADDR", " " + fake + " "}, {"WORKSPACE_MANAGER_GRPC_ADDR", unused}},
       fake},
      {"unset: the gRPC fallback",
       {{"WORKSPACE_MANAGER_GRPC_ADDR", fake}, {"WORKSPACE_MANAGER_ACTOR_ADDR", unused}},
       fake},
      {"blank: the actor fallback",
       {{"WORKSPACE_RPC_ADDR", "  "}, {"WORKSPACE_MANAGER_GRPC_ADDR", ""}, {"WORKSPACE_MANAGER_ACTOR_ADDR", fake}},
       fake},
      {"none: the default", {}, manager::client::default_addr()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess::Env e = env();
    e.erase("WORKSPACE_RPC_ADDR");
    for (const auto& [name, value] : c.addresses) e[name] = value;
    const size_t before = manager_.attempts("GetPendingMessages");
    AgentProcess& agent = start(e);
    const std::string line = expect_log("starting local agent (stdin mode)");
    EXPECT_EQ(log_field(line, "workspace_rpc_addr"), "\"" + c.dialled + "\"") << line;
    if (c.dialled == fake) {
      expect_log("local agent ready, listening on stdin for pings");
      agent.write_line(R"({"type":"ping","session_id":"sess-addr"})");
      EXPECT_TRUE(manager_.wait_for_requests("GetPendingMessages", before + 1, kBound)) << joined_stdout();
    }
    expect_clean_exit();
  }
}

// The .env file of the working directory fills in what the environment
// lacks and never overrides what it has (the manager's address always comes
// from the environment here). The first malformed line ends the loading:
// the pairs before it stay, those after it are not read, and one warning
// names the file and the line, never its text or any value, so a token lost
// after it is explained.
TEST_F(AgentE2eTest, DotEnvFillsInOnlyWhatTheEnvironmentLacks) {
  struct Case {
    std::string name;
    std::string file;                       // the .env text
    std::optional<std::string> env_token;   // nullopt: unset in the environment
    std::optional<std::string> used_token;  // nullopt: start-up fails for want of one
    std::string unread = {};                // a value of the file that must not show
    size_t stopped_at = 0;                  // the malformed line the warning names; 0: no warning
  };
  const std::vector<Case> cases = {
      {"comments, blank lines and pairs",
       "# set by the host's installer\n\nWORKSPACE_TOKEN=wt-from-dotenv\nWORKSPACE_RPC_ADDR=127.0.0.1:1\n",
       std::nullopt, "wt-from-dotenv"},
      {"export, single quotes and a comment", "export WORKSPACE_TOKEN='wt-single'  # from the installer\n",
       std::nullopt, "wt-single"},
      {"double quotes, blanks around = and CRLF",
       "WORKSPACE_RPC_ADDR=127.0.0.1:1\r\nWORKSPACE_TOKEN = \"wt-double\"\r\n", std::nullopt, "wt-double"},
      {"the environment's token wins", "WORKSPACE_TOKEN=wt-from-dotenv\n", "wt-e2e", "wt-e2e"},
      {"a token that is not UTF-8 counts as unset", "WORKSPACE_TOKEN=wt-from-dotenv\n", std::string("wt-\xff"),
       "wt-from-dotenv"},
      {"a malformed line after the token leaves it", "WORKSPACE_TOKEN=wt-before\nplain words here\n", std::nullopt,
       "wt-before", "plain words here", 2},
      {"a malformed line before the token ends the loading",
       "NIVRA_CANVAS_ENABLED=true\n\n# the key\n=no key\nWORKSPACE_TOKEN=wt-after-a-bad-line\n", std::nullopt,
       std::nullopt, "wt-after-a-bad-line", 4},
      {"an unclosed quote is malformed", "WORKSPACE_TOKEN=\"wt-unclosed\n", std::nullopt, std::nullopt, "wt-unclosed",
       1},
  };
  // Outside /tmp, where every jailed command may write (a `.env` there is
  // passed over).
  test_support::TempDir started_in{"/var/tmp"};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(started_in.path() / ".env", std::ios::trunc) << c.file;
    fs::permissions(started_in.path() / ".env", fs::perms(0600), fs::perm_options::replace);
    AgentProcess::Env e = env();
    if (c.env_token) {
      e["WORKSPACE_TOKEN"] = *c.env_token;
    } else {
      e.erase("WORKSPACE_TOKEN");
    }
    const size_t seen = manager_.requests().size();
    const std::string session = "sess-env-" + std::to_string(n++);
    // The warning, once, with the line's number, and no value of the file.
    auto expect_stop_warning = [&] {
      const std::string stdout_text = joined_stdout();
      EXPECT_EQ(stdout_text.find(c.unread.empty() ? std::string("\x01") : c.unread), std::string::npos) << stdout_text;
      const std::string warning = "a .env line is not an assignment; the lines after it were not loaded";
      size_t warned = 0;
      for (const auto& line : agent_->stdout_lines()) {
        if (line.find(warning) == std::string::npos) continue;
        ++warned;
        EXPECT_EQ(log_field(line, "line"), std::to_string(c.stopped_at)) << line;
        EXPECT_NE(line.find(".env"), std::string::npos) << line;
      }
      EXPECT_EQ(warned, c.stopped_at == 0 ? 0u : 1u) << stdout_text;
    };
    if (c.used_token) {
      ASSERT_TRUE(put_checkpoint(open_checkpoint(session, "am-" + session, "call-" + session)));
      start(e, started_in.path());
      expect_clean_exit();
      expect_stop_warning();
      const auto requests = manager_.requests();
      ASSERT_GT(requests.size(), seen) << joined_stdout();
      for (size_t i = seen; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].metadata_value("authorization"), *c.used_token);
      }
      continue;
    }
    AgentProcess& agent = start(e, started_in.path());
    agent.close_stdin();
    auto status = agent.wait_exit(kBound);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1) << joined_stdout();
    // The missing token is the error; the warning says why it is missing.
    EXPECT_EQ(agent.stderr_text(), "Error: \"WORKSPACE_TOKEN environment variable is required\"\n");
    expect_stop_warning();
    EXPECT_EQ(manager_.requests().size(), seen);
  }
}

// What is not a command is skipped with a warning (never quoting the line,
// which may hold a secret), and the loop goes on to the next line.
TEST_F(AgentE2eTest, MalformedLinesAreSkippedAndTheLoopGoesOn) {
  AgentProcess& agent = start();
  expect_log("local agent ready, listening on stdin for pings");
  const std::string secret = "sk-very-secret-key";
  agent.write("{\"type\":\"set_llm_key\",\"key\":\"" + secret + "\"\n");  // unterminated object
  agent.write("not json at all\n");
  agent.write("\xff\xfe\n");
  agent.write("   \r\n");
  agent.write("{\"type\":\"set_workspace_token\"}\n");
  agent.write("{\"type\":\"stop\",\"session_id\":\"../up\"}\n");
  agent.write("{\"type\":\"set_workspace_token\",\"token\":\"wt-" + secret + "\"}\r\n");

  const std::string refreshed = expect_log("workspace token refreshed");
  EXPECT_EQ(log_field(refreshed, "generation"), "1");
  EXPECT_EQ(agent.count_log("failed to parse stdin JSON"), 2u);
  EXPECT_EQ(agent.count_log("skipping a non-UTF-8 stdin line"), 1u);
  EXPECT_EQ(agent.count_log("set_workspace_token without a token"), 1u);
  EXPECT_EQ(agent.count_log("missing or invalid session_id field in stdin message"), 1u);
  const auto parse_failure = agent.wait_for_log("failed to parse stdin JSON", kBound);
  ASSERT_TRUE(parse_failure);
  EXPECT_EQ(parse_log_line(*parse_failure)->level, "WARN");
  EXPECT_EQ(log_field(*parse_failure, "len"),
            std::to_string(std::string("{\"type\":\"set_llm_key\",\"key\":\"" + secret + "\"").size()));
  expect_clean_exit();
  for (const auto& line : agent.stdout_lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// End of input turns every open pause checkpoint into a cold pause at the
// manager and exits 0; the checkpoint stays for a later resume but is marked
// sent, so the next process does not send its rows again.
TEST_F(AgentE2eTest, EndOfInputFlushesOpenCheckpointsOnce) {
  agent::checkpoint::PauseCheckpoint cp = open_checkpoint("sess-1", "am-1", "call-1", "run_tool");
  cp.user_message_id = "um-1";
  cp.partial_text = "working on it";
  ASSERT_TRUE(put_checkpoint(cp));

  start();
  expect_clean_exit();
  const std::string flushing = expect_log("shutdown: flushing open pause checkpoints to cold pause");
  EXPECT_EQ(log_field(flushing, "count"), "1");
  expect_log("shutdown: flushed pause checkpoint to cold pause");

  const auto requests = manager_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto call = requests[0].as<proto::CreateAssistantMessageRequest>();
  EXPECT_EQ(call.session_id(), "sess-1");
  EXPECT_EQ(call.parent_message_id(), "am-1");
  EXPECT_EQ(call.role(), "tool_call");
  EXPECT_EQ(call.content(), R"({"tool_call_id":"call-1","tool_name":"run_tool","arguments":{}})");
  const auto result = requests[1].as<proto::CreateAssistantMessageRequest>();
  EXPECT_EQ(result.role(), "tool_result");
  EXPECT_EQ(result.content(), R"({"tool_call_id":"call-1","status":"paused","output":"awaiting approval"})");
  const auto paused = requests[2].as<proto::UpdateMessageStatusRequest>();
  EXPECT_EQ(paused.message_id(), "am-1");
  EXPECT_EQ(paused.status(), "paused");
  EXPECT_EQ(paused.content(), "working on it");
  EXPECT_EQ(requests[0].metadata_value("authorization"), "wt-e2e");

  auto kept = agent::checkpoint::load_checkpoint_at(root_, "sess-1");
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_TRUE((*kept)->persisted);

  start();
  expect_clean_exit();
  EXPECT_EQ(agent_->count_log("shutdown: flushing open pause checkpoints to cold pause"), 0u);
  EXPECT_EQ(manager_.requests().size(), 3u);
}

// A host may start the agent with standard input, output or error closed.
// gRPC opens a descriptor before main, and would take the lowest free
// number: each closed one is opened on /dev/null first, so a closed input is
// the end of input at once, never another descriptor read as the host's
// lines, and no log line goes into a descriptor of gRPC's.
TEST_F(AgentE2eTest, ClosedStandardDescriptorsAreTheNullDeviceNotTheNextOneOpened) {
  struct Case {
    std::string name;
    std::set<int> closed;
  };
  const std::vector<Case> cases = {
      {"input", {0}},
      {"output", {1}},
      {"error", {2}},
      {"output and error", {1, 2}},
      {"input and error", {0, 2}},
      {"all three", {0, 1, 2}},
  };
  size_t pings = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_ = std::make_unique<AgentProcess>(env(), dir_, c.closed);
    if (!c.closed.contains(0)) {
      // Once the manager hears from it, the process is well past its start.
      agent_->write_line(R"({"type":"ping","session_id":"s-fd"})");
      ASSERT_TRUE(manager_.wait_for_requests("GetPendingMessages", ++pings, kBound));
      // Root may look into a process that made itself non-dumpable.
      if (::geteuid() == 0) {
        for (int fd : c.closed) {
          std::error_code ec;
          const fs::path target =
              fs::read_symlink("/proc/" + std::to_string(agent_->pid()) + "/fd/" + std::to_string(fd), ec);
          EXPECT_EQ(target.string(), "/dev/null") << "descriptor " << fd << ": " << ec.message();
        }
      }
      agent_->close_stdin();
    }
    const std::optional<int> status = agent_->wait_exit(kBound);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << agent_->stderr_text();
    if (!c.closed.contains(1)) {
      EXPECT_EQ(agent_->count_log("local agent stdin closed, exiting"), 1u) << joined_stdout();
      EXPECT_EQ(agent_->count_log("failed to read from stdin; shutting down"), 0u) << joined_stdout();
    }
  }
}

// Each git_status line is answered by one git_status_result line carrying its
// request id; answers may come in any order.
TEST_F(AgentE2eTest, GitStatusAnswersOneLinePerRequest) {
  namespace gt = git_project_fs::test;
  const fs::path main_dir = root_ / "proj-1";
  fs::create_directories(main_dir);
  gt::git_ok(main_dir, {"init", "-q", "-b", "main"});
  gt::write_text(main_dir / "a.txt", "one\n");
  gt::git_ok(main_dir, {"add", "a.txt"});
  gt::git_ok(main_dir, {"commit", "-q", "-m", "first"});
  const fs::path worktree = main_dir / ".nivra" / "worktrees" / "sess-g";
  gt::git_ok(main_dir, {"worktree", "add", "-q", "-b", "nivra/sess-g", worktree.string()});
  gt::write_text(worktree / "a.txt", "changed\n");
  gt::write_text(worktree / "new.txt", "new\n");
  const std::string head = std::string(base::trim(gt::git_ok(worktree, {"rev-parse", "HEAD"})));

  AgentProcess& agent = start();
  agent.write_line(R"({"type":"git_status","request_id":"r-ok","session_id":"sess-g","project_id":"proj-1"})");
  agent.write_line(R"({"type":"git_status","request_id":"r-missing","session_id":"nope","project_id":"proj-1"})");
  agent.write_line(R"({"type":"git_status"})");

  std::map<std::string, base::Json> replies;
  for (int i = 0; i < 3; ++i) {
    auto line = agent.wait_for_line(
        [&](const std::string& l) {
          if (l.empty() || l[0] != '{') return false;
          auto j = base::parse_strict(l);
          return j && j->value("type", "") == "git_status_result" && !replies.contains(j->value("request_id", ""));
        },
        kBound);
    ASSERT_TRUE(line) << joined_stdout();
    base::Json reply = *base::parse_strict(*line);
    replies[reply.value("request_id", "")] = reply;
  }
  const base::Json& ok = replies.at("r-ok");
  EXPECT_EQ(ok["session_id"], "sess-g");
  EXPECT_EQ(ok["success"], true) << ok.dump();
  EXPECT_EQ(ok["dirty_count"], 2);
  EXPECT_EQ(ok["head_branch"], "nivra/sess-g");
  EXPECT_EQ(ok["head_commit_sha"], head);
  EXPECT_EQ(replies.at("r-missing")["success"], false);
  EXPECT_TRUE(replies.at("r-missing").contains("error"));
  EXPECT_EQ(replies.at("")["success"], false);
  EXPECT_EQ(replies.at("")["error"], "project_id and session_id are required");
  expect_clean_exit();
  size_t results = 0;
  for (const auto& line : agent.stdout_lines()) results += line.find("git_status_result") != std::string::npos;
  EXPECT_EQ(results, 3u);
}

// The model key and the workspace token are replaced by the host; each
// outcome is logged with the new generation or the reason.
TEST_F(AgentE2eTest, KeyAndTokenReplacementsAreAppliedAndLogged) {
  AgentProcess& agent = start();
  agent.write_line(R"({"type":"set_llm_key","key":"  sk-one  "})");
  agent.write_line(R"({"type":"set_llm_key"})");
  agent.write_line(R"({"type":"set_llm_key","key":"sk-two"})");
  agent.write_line(R"({"type":"set_workspace_token","token":"wt-next"})");
  agent.write_line(R"({"type":"set_workspace_token","token":"   "})");
  expect_log("workspace token refreshed");
  expect_clean_exit();
  std::vector<std::string> key_lines;
  for (const auto& line : agent.stdout_lines()) {
    if (is_log_with_message(line, "llm key refreshed")) key_lines.push_back(*log_field(line, "generation"));
    if (is_log_with_message(line, "failed to apply refreshed llm key")) {
      key_lines.push_back(*log_field(line, "error"));
    }
  }
  EXPECT_EQ(key_lines, (std::vector<std::string>{"1", "\"empty llm key\"", "2"}));
  EXPECT_EQ(agent.count_log("set_workspace_token without a token"), 1u);
  for (const auto& line : agent.stdout_lines()) EXPECT_EQ(line.find("sk-one"), std::string::npos) << line;
}

// The events the agent published, as "type" or "type:tool_status".
std::vector<std::string> published(const FakeWorkspaceManager& manager) {
  std::vector<std::string> out;
  for (const auto& r : manager.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent")) {
    auto event = base::parse_strict(r.event());
    if (!event) {
      out.push_back("unparsable");
      continue;
    }
    std::string type = event->value("type", "?");
    if (type == "agent_message") continue;  // text batches: how many depends on timing
    if (type == "agent_tool_call") type += ":" + (*event)["data"].value("tool_status", "?");
    out.push_back(type);
  }
  return out;
}

// A ping drains the session's queued message into a real run: the drain
// loop's calls and the run's set-up, snapshot and billing reach the manager
// in this order, the events are published in order, and the answer is the
// model's.
TEST_F(AgentE2eTest, APingDrainsAQueuedMessageAlongTheRoad) {
  manager_.push("GetPendingMessages", pending({user_message("m1", "hello")}));
  manager_.set_default("GetSession", chat_session("sess-r"));
  manager_.push("CreateAssistantMessage", assistant_created("am1"));
  model_.push(test_support::ModelReply::stream()
                  .event(test_support::model_chunks::text("Hello "))
                  .event(test_support::model_chunks::text("there."))
                  .event(test_support::model_chunks::finish("stop"))
                  .event(test_support::model_chunks::usage({{"prompt_tokens", 12}, {"completion_tokens", 3}}))
                  .done());

  AgentProcess& agent = start(env({{"OPENAI_BASE_URL", model_.base_url()}}));
  agent.write_line(R"({"type":"ping","session_id":"sess-r"})");
  ASSERT_TRUE(manager_.wait_for_requests("FinalizeMessage", 1, kBound)) << joined_stdout();
  expect_log("warm drain task completed");
  expect_clean_exit();

  std::vector<std::string> steps;
  for (const auto& step : road()) {
    if (step.rfind("PublishAgentEvent", 0) != 0) steps.push_back(step);
  }
  // The session and its messages are fetched together, in either order; so
  // are the run's model details, connections and skill catalog.
  ASSERT_GE(steps.size(), 9u);
  if (steps[2] == "GetSessionMessages") std::swap(steps[2], steps[3]);
  std::sort(steps.begin() + 6, steps.begin() + 9);
  EXPECT_THAT(steps, ::testing::ElementsAre("GetPendingMessages", "GetSessionLastFileConflicts", "GetSession",
                                            "GetSessionMessages", "UpdateMessageStatus m1 processing",
                                            "CreateAssistantMessage for m1", "GetConnections", "GetModelInfo",
                                            "ListSkills", "PersonTokens", "CreateAgentRun", "FinalizeMessage",
                                            "UpdateMessageStatus m1 done", "GetPendingMessages"))
      << joined_stdout();
  EXPECT_THAT(published(manager_), ::testing::ElementsAre("agent_start", "agent_end"));
  const auto fin = manager_.requests_as<proto::FinalizeMessageRequest>("FinalizeMessage").at(0);
  EXPECT_EQ(fin.message_id(), "am1");
  EXPECT_EQ(fin.status(), "done");
  EXPECT_EQ(fin.content(), "Hello there.");
  EXPECT_EQ(fin.input_tokens(), 12u);
  const auto request = model_.requests().at(0);
  EXPECT_EQ(request.header("x-litellm-tags"), "nivra:agent");
  for (const auto& r : manager_.requests()) EXPECT_EQ(r.metadata_value("authorization"), "wt-e2e") << r.method;
}

// A run whose model writes a file and reads it back: the tool calls run in
// the session's scratch directory, the snapshot holds the steps and both
// calls are stored as exchanges.
TEST_F(AgentE2eTest, AWriteThenReadRunStoresItsExchangesAndSteps) {
  namespace chunks = test_support::model_chunks;
  manager_.push("GetPendingMessages", pending({user_message("m1", "note it")}));
  manager_.set_default("GetSession", chat_session("sess-t"));
  manager_.push("CreateAssistantMessage", assistant_created("am-1"));
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_w", "write", R"({"path":"note.txt","content":"remember"})"))
                  .event(chunks::finish("tool_calls"))
                  .done());
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_r", "read", R"({"path":"note.txt"})"))
                  .event(chunks::finish("tool_calls"))
                  .done());
  model_.push(test_support::ModelReply::stream().event(chunks::text("Noted.")).event(chunks::finish("stop")).done());

  AgentProcess& agent = start(env({{"OPENAI_BASE_URL", model_.base_url()}}));
  agent.write_line(R"({"type":"ping","session_id":"sess-t"})");
  ASSERT_TRUE(manager_.wait_for_requests("FinalizeMessage", 1, kBound)) << joined_stdout();
  ASSERT_TRUE(manager_.wait_for_requests("CreateAssistantMessage", 5, kBound)) << joined_stdout();
  expect_clean_exit();

  EXPECT_EQ(base::read_file(root_ / ".nivra" / "scratch" / "sess-t" / "note.txt").value_or("<missing>"), "remember");
  std::vector<std::string> rows;
  for (const auto& r : manager_.requests_as<proto::CreateAssistantMessageRequest>("CreateAssistantMessage")) {
    if (r.role() == "tool_call" || r.role() == "tool_result") rows.push_back(r.role() + " " + r.content());
  }
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(
      rows[0],
      R"(tool_call {"tool_call_id":"rf0-am1","tool_name":"write","arguments":{"path":"note.txt","content":"remember"}})");
  EXPECT_EQ(rows[2], R"(tool_call {"tool_call_id":"rf1-am1","tool_name":"read","arguments":{"path":"note.txt"}})");
  EXPECT_THAT(rows[3], HasSubstr("remember"));
  auto runs = manager_.requests_as<proto::CreateAgentRunRequest>("CreateAgentRun");
  ASSERT_FALSE(runs.empty());
  const auto& last = runs.back();
  ASSERT_EQ(last.steps_size(), 3);
  EXPECT_EQ(last.steps(0).name(), "write");
  EXPECT_EQ(last.steps(1).name(), "read");
  EXPECT_THAT(last.steps(1).content(), HasSubstr("remember"));
  EXPECT_EQ(last.steps(2).content(), "Noted.");
  EXPECT_FALSE(last.context_usage().empty());
  EXPECT_THAT(published(manager_),
              ::testing::ElementsAre("agent_start", "agent_tool_call:running", "agent_tool_call:completed",
                                     "agent_tool_call:running", "agent_tool_call:completed", "agent_end"));
}

// A run lists its skills in the system prompt; the model loads one with
// load_skill, and its next request carries the skill's body as the result,
// while the skill-load marker is stored with the manager.
TEST_F(AgentE2eTest, TheModelLoadsAListedSkillAndItsNextRequestCarriesTheBody) {
  namespace chunks = test_support::model_chunks;
  const fs::path skills = dir_ / "static-skills";
  fs::create_directories(skills / "release-notes");
  std::ofstream(skills / "release-notes" / "SKILL.md")
      << "---\nname: release-notes\ndescription: Write release notes from merged changes.\n---\n\n"
         "Group the changes by area, newest first.\n";
  manager_.push("GetPendingMessages", pending({user_message("m1", "write the release notes")}));
  manager_.set_default("GetSession", chat_session("sess-s"));
  manager_.push("CreateAssistantMessage", assistant_created("am-s"));
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_s", "load_skill", R"({"name":"release-notes"})"))
                  .event(chunks::finish("tool_calls"))
                  .done());
  model_.push(test_support::ModelReply::stream().event(chunks::text("Done.")).event(chunks::finish("stop")).done());

  AgentProcess& agent = start(env({{"OPENAI_BASE_URL", model_.base_url()}, {"STATIC_SKILLS_DIR", skills.string()}}));
  agent.write_line(R"({"type":"ping","session_id":"sess-s"})");
  ASSERT_TRUE(manager_.wait_for_requests("FinalizeMessage", 1, kBound)) << joined_stdout();
  expect_clean_exit();

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u) << joined_stdout();
  const base::Json first = requests[0].json();
  const std::string system = first["messages"][0]["content"].is_string()
                                 ? first["messages"][0]["content"].get<std::string>()
                                 : first["messages"][0]["content"][0]["text"].get<std::string>();
  // The embedded skills of the run's tools (the canvas's) come first.
  EXPECT_THAT(system, HasSubstr("<available_skills>\n"));
  EXPECT_THAT(system, HasSubstr("\n- `release-notes` \xE2\x80\x94 Write release notes from merged "
                                "changes.\n</available_skills>\n"));
  std::vector<std::string> tool_names;
  for (const auto& tool : first["tools"]) tool_names.push_back(tool["function"]["name"].get<std::string>());
  EXPECT_THAT(tool_names, ::testing::IsSupersetOf({"search_skills", "load_skill"}));
  const base::Json second = requests[1].json();
  std::string result;
  for (const auto& message : second["messages"]) {
    if (message.value("role", "") == "tool") {
      result = message["content"].is_string() ? message["content"].get<std::string>()
                                              : message["content"][0]["text"].get<std::string>();
    }
  }
  EXPECT_THAT(result, ::testing::StartsWith("<skill name=\"release-notes\">\nGroup the changes by area, newest first.\n"
                                            "\nSkill directory: " +
                                            (skills / "release-notes").string() + "\n"))
      << second.dump();
  bool marker = false;
  for (const auto& r : manager_.requests_as<proto::CreateAssistantMessageRequest>("CreateAssistantMessage")) {
    marker = marker || (r.role() == "skill" && r.content() == "release-notes" && r.parent_message_id() == "am-s");
  }
  EXPECT_TRUE(marker) << "no skill-load marker was stored";
}

// The model asks for a page; the manager fetches it, and the next model
// request carries the fetched text as the tool's result.
TEST_F(AgentE2eTest, TheModelFetchesAPageAndItsNextRequestCarriesTheText) {
  namespace chunks = test_support::model_chunks;
  manager_.push("GetPendingMessages", pending({user_message("m1", "read the changelog")}));
  manager_.set_default("GetSession", chat_session("sess-w"));
  manager_.push("CreateAssistantMessage", assistant_created("am-w"));
  proto::WebFetchResponse fetched;
  fetched.set_url("https://docs.example/changelog");
  fetched.set_title("Changelog");
  fetched.set_markdown("## 2.0\nStreaming replies.");
  manager_.set_default("WebFetch", test_support::Reply::message(fetched));
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_w", "webfetch", R"({"url":"https://docs.example/changelog"})"))
                  .event(chunks::finish("tool_calls"))
                  .done());
  model_.push(test_support::ModelReply::stream().event(chunks::text("Done.")).event(chunks::finish("stop")).done());

  AgentProcess& agent = start(env({{"OPENAI_BASE_URL", model_.base_url()}}));
  agent.write_line(R"({"type":"ping","session_id":"sess-w"})");
  ASSERT_TRUE(manager_.wait_for_requests("FinalizeMessage", 1, kBound)) << joined_stdout();
  expect_clean_exit();

  const auto sent = manager_.requests_as<proto::WebFetchRequest>("WebFetch");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url(), "https://docs.example/changelog");
  EXPECT_EQ(sent[0].session_id(), "sess-w");
  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u) << joined_stdout();
  std::vector<std::string> tool_names;
  const base::Json first = requests[0].json();
  for (const auto& tool : first["tools"]) tool_names.push_back(tool["function"]["name"].get<std::string>());
  EXPECT_THAT(tool_names, ::testing::IsSupersetOf({"webfetch", "websearch"}));
  const base::Json second = requests[1].json();
  std::string result;
  for (const auto& message : second["messages"]) {
    if (message.value("role", "") == "tool") {
      result = message["content"].is_string() ? message["content"].get<std::string>()
                                              : message["content"][0]["text"].get<std::string>();
    }
  }
  EXPECT_EQ(result, "URL: https://docs.example/changelog\nTitle: Changelog\n\n## 2.0\nStreaming replies.")
      << second.dump();
}

// The tools read the model's own argument text: a key given twice, in a text
// streamed in pieces, fails the call with the reader's message naming the
// key, and nothing reaches the manager for it, whichever value comes last:
// in a short text, in a long one, inside a nested object, spelled with an
// escape, and for the chrome tool's `action`. The array form of the values
// in field order is read by every tool.
TEST_F(AgentE2eTest, AKeyGivenTwiceInStreamedArgumentsFailsTheCallBeforeItRuns) {
  namespace chunks = test_support::model_chunks;
  struct Case {
    std::string tool;
    std::vector<std::string> pieces;  // the argument text, as the model streams it
    std::string refusal;              // what follows "failed to parse tool arguments: "; empty: read
  };
  const std::string long_note(300 << 10, 'n');
  const std::vector<Case> cases = {
      {"webfetch",
       {R"({"url":"https://a.example/",)", R"("url":"https://b.ex)", R"(ample/"})"},
       "duplicate field `url`"},
      {"workspace", {R"({"action":"me",)", R"( "action")", R"(: "secrets"})"}, "duplicate field `action`"},
      {"websearch", {R"({"query":"a","num_results":1,"num)", R"(_results":2})"}, "duplicate field `num_results`"},
      {"webfetch", {R"({"url":"https://c.example/","extra":{"k":1,"k":2}})"}, "duplicate field `k`"},
      {"webfetch",
       {R"({"url":"https://d.example/","note":")", long_note, R"(",)", R"("url":"https://e.example/"})"},
       "duplicate field `url`"},
      {"websearch", {R"({"query":"a","qu\u0065ry":"b"})"}, "duplicate field `query`"},
      {"chrome",
       {R"({"action":"list_tabs",)", R"("action":"navigate","args":{"url":"https://f.example/"}})"},
       "duplicate field `action`"},
      {"list_dir", {R"([".")", R"(])"}, ""},
  };
  manager_.push("GetPendingMessages", pending({user_message("m1", "look it up <<chrome>>")}));
  manager_.set_default("GetSession", chat_session("sess-dup"));
  manager_.push("CreateAssistantMessage", assistant_created("am-dup"));
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "call_" + std::to_string(i);
    test_support::ModelReply reply = test_support::ModelReply::stream();
    for (size_t k = 0; k < cases[i].pieces.size(); ++k) {
      reply.event(chunks::tool_call(0, k == 0 ? id : "", k == 0 ? cases[i].tool : "", cases[i].pieces[k]));
    }
    reply.event(chunks::finish("tool_calls")).done();
    model_.push(std::move(reply));
  }
  model_.push(test_support::ModelReply::stream().event(chunks::text("Done.")).event(chunks::finish("stop")).done());

  AgentProcess& agent = start(env({{"OPENAI_BASE_URL", model_.base_url()}}));
  agent.write_line(R"({"type":"ping","session_id":"sess-dup"})");
  ASSERT_TRUE(manager_.wait_for_requests("FinalizeMessage", 1, kBound)) << joined_stdout();
  expect_clean_exit();

  EXPECT_EQ(manager_.attempts("WebFetch"), 0u);
  EXPECT_EQ(manager_.attempts("WebSearch"), 0u);
  EXPECT_EQ(manager_.attempts("GetWorkspaceInfo"), 0u);
  EXPECT_EQ(manager_.attempts("RequestClientTool"), 0u);
  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), cases.size() + 1) << joined_stdout();
  const base::Json last = requests.back().json();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].tool + " " + std::to_string(i));
    std::string result = "<no result>";
    for (const auto& m : last["messages"]) {
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_" + std::to_string(i)) {
        result = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
      }
    }
    if (cases[i].refusal.empty()) {
      EXPECT_EQ(result.find("failed to parse tool arguments"), std::string::npos) << result;
    } else {
      EXPECT_THAT(result, HasSubstr("failed to parse tool arguments: " + cases[i].refusal));
      EXPECT_EQ(result.find("duplicate key"), std::string::npos) << result;
    }
    EXPECT_EQ(result.find("invalid type"), std::string::npos) << result;
  }
}

// A run of a project session works in its copy of the project: the message's
// chat attachment is there to read, the file the model writes lands in the
// copy, and at the run's end it is merged into the project and sent to the
// file store; nothing goes to the scratch directory.
TEST_F(AgentE2eTest, AProjectSessionsRunWritesItsCopyAndTheProjectReceivesIt) {
  namespace chunks = test_support::model_chunks;
  test_support::FakeFileStore store(manager_);
  store.put("proj-e", "readme.md", "the project\n");
  proto::Message message = user_message("m1", "note the brief <<file:.nivra/attachments/brief.txt>>");
  message.add_media("chat/9/brief.txt");
  manager_.push("GetPendingMessages", pending({message}));
  proto::Session session;
  session.set_id("sess-p");
  session.set_project_id("proj-e");
  session.set_file_system_type("regular");
  session.set_file_access("write");
  manager_.set_default("GetSession", Reply::message(session));
  proto::GetChatObjectResponse brief;
  brief.set_content("the brief says remember");
  manager_.push("GetChatObject", Reply::message(brief));
  manager_.push("CreateAssistantMessage", assistant_created("am-p"));
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_r", "read", R"({"path":".nivra/attachments/brief.txt"})"))
                  .event(chunks::finish("tool_calls"))
                  .done());
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_w", "write", R"({"path":"note.txt","content":"remember"})"))
                  .event(chunks::finish("tool_calls"))
                  .done());
  model_.push(test_support::ModelReply::stream().event(chunks::text("Noted.")).event(chunks::finish("stop")).done());

  AgentProcess& agent = start(env({{"OPENAI_BASE_URL", model_.base_url()}}));
  agent.write_line(R"({"type":"ping","session_id":"sess-p"})");
  ASSERT_TRUE(manager_.wait_for_requests("FinalizeMessage", 1, kBound)) << joined_stdout();
  expect_log("project fs finalized: session changes synced to main and S3");
  expect_clean_exit();

  const fs::path main_dir = root_ / "proj-e";
  const fs::path copy = main_dir / ".nivra" / "sessions" / "sess-p";
  EXPECT_EQ(base::read_file(copy / ".nivra" / "attachments" / "brief.txt").value_or("<missing>"),
            "the brief says remember");
  EXPECT_EQ(base::read_file(copy / "note.txt").value_or("<missing>"), "remember");
  EXPECT_EQ(base::read_file(main_dir / "note.txt").value_or("<missing>"), "remember");
  EXPECT_EQ(base::read_file(copy / "readme.md").value_or("<missing>"), "the project\n");
  ASSERT_TRUE(store.file("proj-e", "note.txt")) << joined_stdout();
  EXPECT_EQ(store.file("proj-e", "note.txt")->content, "remember");
  EXPECT_FALSE(fs::exists(root_ / ".nivra" / "scratch" / "sess-p" / "note.txt"));
  // The attachment is the run's, not the project's.
  EXPECT_FALSE(store.file("proj-e", ".nivra/attachments/brief.txt"));

  const auto chat_objects = manager_.requests_as<proto::GetChatObjectRequest>("GetChatObject");
  ASSERT_EQ(chat_objects.size(), 1u);
  EXPECT_EQ(chat_objects[0].media_key(), "chat/9/brief.txt");
  std::vector<std::string> results;
  for (const auto& r : manager_.requests_as<proto::CreateAssistantMessageRequest>("CreateAssistantMessage")) {
    if (r.role() == "tool_result") results.push_back(r.content());
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_THAT(results[0], HasSubstr("the brief says remember"));
  // The files are in place before the agent starts and merged after it ends.
  std::vector<std::string> steps = road();
  auto at = [&steps](std::string_view step) { return std::find(steps.begin(), steps.end(), step) - steps.begin(); };
  EXPECT_LT(at("GetChatObject"), at("PersonTokens"));
  EXPECT_LT(at("FinalizeMessage"), at("UpsertProjectFilesMetadata"));
  EXPECT_LT(at("UpsertProjectFilesMetadata"), static_cast<long>(steps.size()));
}

// A run of a git-backed project's session: the agent clones the project over
// https with the installation token the manager hands out (never on a command
// line), the file the model writes lands in the session's own worktree on its
// own branch, and at the run's end the worktree is measured, reported with
// GitSessionFinalize and announced with the two git events.
TEST_F(AgentE2eTest, AGitSessionsRunWritesItsWorktreeAndIsFinalisedAndAnnounced) {
  namespace gt = git_project_fs::test;
  namespace chunks = test_support::model_chunks;
  constexpr const char* kToken = "ghs_e2e_git_token";
  const fs::path served = dir_ / "served";
  fs::create_directories(served);
  gt::GitHttpRemote remote(served, kToken, gt::GitHttpRemote::Scheme::kHttps);
  const fs::path work = dir_ / "upstream";
  fs::create_directories(work);
  gt::git_ok(work, {"init", "-q", "-b", "trunk"});
  gt::commit(work, "README.md", "first");
  gt::git_ok(dir_, {"clone", "-q", "--bare", work.string(), (served / "r.git").string()});

  manager_.set_default("GetGitCloneCredentials", Reply::message(remote.clone_credentials("r.git", "trunk")));
  proto::GitSessionFinalizeResponse finalized;
  finalized.set_ok(true);
  manager_.set_default("GitSessionFinalize", Reply::message(finalized));
  proto::Session session;
  session.set_id("sess-git");
  session.set_project_id("proj-g");
  session.set_file_system_type("git");
  session.set_file_access("write");
  manager_.set_default("GetSession", Reply::message(session));
  manager_.push("GetPendingMessages", pending({user_message("m1", "Add a note")}));
  manager_.push("CreateAssistantMessage", assistant_created("am-g"));
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_w", "write", R"({"path":"note.txt","content":"remember"})"))
                  .event(chunks::finish("tool_calls"))
                  .done());
  model_.push(test_support::ModelReply::stream().event(chunks::text("Noted.")).event(chunks::finish("stop")).done());

  AgentProcess& agent =
      start(env({{"OPENAI_BASE_URL", model_.base_url()}, {"GIT_SSL_CAINFO", remote.ca_file().string()}}));
  agent.write_line(R"({"type":"ping","session_id":"sess-git"})");
  ASSERT_TRUE(manager_.wait_for_requests("GitSessionFinalize", 1, kBound)) << joined_stdout();
  // The git events follow the finalisation's reply, among the run's others.
  auto git_events = [this] {
    std::vector<std::string> out;
    for (const auto& r : manager_.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent")) {
      if (r.event().find("\"git_session_") != std::string::npos) out.push_back(r.event());
    }
    return out;
  };
  for (size_t n = 1; git_events().size() < 2 && manager_.wait_for_requests("PublishAgentEvent", n, kBound); ++n) {
  }
  ASSERT_TRUE(manager_.wait_for_requests("FinalizeMessage", 1, kBound)) << joined_stdout();
  expect_clean_exit();

  const fs::path main_dir = root_ / "proj-g";
  const fs::path worktree = main_dir / ".nivra" / "worktrees" / "sess-git";
  EXPECT_EQ(base::read_file(worktree / "note.txt").value_or("<missing>"), "remember") << joined_stdout();
  EXPECT_FALSE(fs::exists(main_dir / "note.txt"));
  EXPECT_EQ(gt::git_ok(worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), "nivra/add-a-note-sessgit");
  EXPECT_EQ(gt::git_ok(main_dir, {"config", "--get", "remote.origin.url"}), remote.url("r.git"));
  EXPECT_TRUE(remote.scanned());
  EXPECT_THAT(remote.leaks(), ::testing::IsEmpty());

  const auto registered = manager_.requests_as<proto::GitSessionInitRequest>("GitSessionInit");
  ASSERT_FALSE(registered.empty());
  EXPECT_EQ(registered.back().worktree_path(), worktree.string());
  const auto finals = manager_.requests_as<proto::GitSessionFinalizeRequest>("GitSessionFinalize");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].project_id(), "proj-g");
  EXPECT_EQ(finals[0].session_id(), "sess-git");
  // One new file, uncommitted: one changed file at the worktree's head.
  const std::string head = gt::git_ok(worktree, {"rev-parse", "HEAD"});
  const std::string data = R"({"session_id":"sess-git","changed_files_count":1,"head_commit_sha":")" + head + R"("})";
  EXPECT_THAT(git_events(), ::testing::ElementsAre(R"({"type":"git_session_status_invalidate","data":)" + data + "}",
                                                   R"({"type":"git_session_pending_merge","data":)" + data + "}"));
  // The worktree is registered before the agent starts, and the events
  // follow the finalisation.
  std::vector<std::string> steps = road();
  auto at = [&steps](std::string_view step) { return std::find(steps.begin(), steps.end(), step) - steps.begin(); };
  EXPECT_LT(at("GitSessionInit"), at("PersonTokens"));
  EXPECT_LT(at("GitSessionFinalize"), at("PublishAgentEvent git_session_status_invalidate"));
}

// A model that rejects the key: the host hears {"type":"llm_key_expired"}
// once, the assistant message is closed "stopped" and the run fails.
TEST_F(AgentE2eTest, ARejectedModelKeyAsksTheHostAndEndsTheRunStopped) {
  manager_.push("GetPendingMessages", pending({user_message("m1", "hello")}));
  manager_.set_default("GetSession", chat_session("sess-k"));
  manager_.push("CreateAssistantMessage", assistant_created("am-k"));
  model_.push(test_support::ModelReply::error(401, R"({"error":{"message":"invalid api key"}})"));

  AgentProcess& agent = start(env({{"OPENAI_BASE_URL", model_.base_url()}}));
  agent.write_line(R"({"type":"ping","session_id":"sess-k"})");
  auto notice = agent.wait_for_line([](const std::string& l) { return l == R"({"type":"llm_key_expired"})"; }, kBound);
  ASSERT_TRUE(notice) << joined_stdout();
  expect_log("warm drain task failed");
  expect_clean_exit();
  auto updates = manager_.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus");
  bool stopped = false;
  for (const auto& u : updates) stopped = stopped || (u.message_id() == "am-k" && u.status() == "stopped");
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(manager_.requests("FinalizeMessage").empty());
}

// A second ping of a warm session only wakes its drain task (one more look
// at the queue); without pings the idle grace then ends the task.
TEST_F(AgentE2eTest, ASecondPingWakesTheWarmTaskAndTheIdleGraceEndsIt) {
  AgentProcess& agent = start();
  agent.write_line(R"({"type":"ping","session_id":"sess-w"})");
  agent.write_line(R"({"session_id":"sess-w"})");
  expect_log("forwarded ping to existing warm drain task");
  const std::string ended = expect_log("warm session idle grace period elapsed; shutting down");
  EXPECT_EQ(log_field(ended, "processed_count"), "0");
  expect_log("warm drain task completed");
  EXPECT_EQ(agent.count_log("spawned new warm drain task"), 1u);
  EXPECT_EQ(manager_.attempts("GetPendingMessages"), 2u);
  // The idle task removed its own entry: the clean-up finds nothing.
  EXPECT_EQ(agent.count_log("removed session from warm registry (cleanup)"), 0u);

  // The session is cold again: the next ping starts a new task.
  const size_t from = agent.stdout_lines().size();
  agent.write_line(R"({"session_id":"sess-w"})");
  expect_log("spawned new warm drain task", from);
  expect_clean_exit();
}

// A stop before any run sets the stop hold and clears the session's pause
// checkpoint; a stop while the run is being set up cancels it before the
// message is claimed. The next ping lifts the hold.
TEST_F(AgentE2eTest, StopBeforeAndDuringARun) {
  ASSERT_TRUE(put_checkpoint(open_checkpoint("sess-s", "am-old", "call-old")));

  AgentProcess& agent = start();
  agent.write_line(R"({"type":"stop","session_id":"sess-s"})");
  const std::string cold_stop = expect_log("stdin stop: abort active run");
  EXPECT_EQ(log_field(cold_stop, "aborted"), "false");
  EXPECT_FALSE(fs::exists(agent::checkpoint::checkpoint_path(root_, "sess-s")));
  EXPECT_TRUE(manager_.requests().empty());

  // The ping lifts the hold; its run is held while its session loads.
  manager_.push("GetPendingMessages", pending({user_message("m1", "do it")}));
  const auto loading = gate();
  manager_.push("GetSessionMessages", Reply::handler([loading](const test_support::RecordedRequest&) {
                  loading->wait();
                  return Reply::message(proto::SessionMessages());
                }));
  agent.write_line(R"({"type":"ping","session_id":"sess-s"})");
  ASSERT_TRUE(manager_.wait_for_requests("GetSessionMessages", 1, kBound));
  const size_t from = agent.stdout_lines().size();
  agent.write_line(R"({"type":"stop","session_id":"sess-s"})");
  const std::string starting_stop = expect_log("stdin stop: abort active run", from);
  EXPECT_EQ(log_field(starting_stop, "aborted"), "true");
  loading->open();
  expect_log("stop requested before the run started; not claiming message");
  expect_log("queue drained; holding warm session for idle grace period", from);
  EXPECT_EQ(manager_.attempts("CreateAssistantMessage"), 0u);
  const auto statuses = manager_.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].message_id(), "m1");
  EXPECT_EQ(statuses[0].status(), "done");
  expect_clean_exit();
}

// A stop that lands while a run is under way reaches it, and its stop hold
// keeps the next queued message unclaimed until the host pings again.
TEST_F(AgentE2eTest, AStopDuringARunHoldsTheQueueUntilTheNextPing) {
  manager_.push("GetPendingMessages", pending({user_message("m1", "first")}));
  manager_.push("GetPendingMessages", pending({user_message("m2", "second")}));
  manager_.push("GetPendingMessages", pending({user_message("m2", "second")}));
  manager_.push("CreateAssistantMessage", assistant_created("am1"));
  // The run's end (its assistant message closed) waits for the stop.
  const auto running = gate();
  manager_.push("UpdateMessageStatus", Reply::message(proto::UpdateMessageStatusResponse()));
  manager_.push("UpdateMessageStatus", Reply::handler([running](const test_support::RecordedRequest&) {
                  running->wait();
                  return Reply::message(proto::UpdateMessageStatusResponse());
                }));

  AgentProcess& agent = start();
  agent.write_line(R"({"type":"ping","session_id":"sess-d"})");
  ASSERT_TRUE(manager_.wait_for_requests("UpdateMessageStatus", 2, kBound));
  agent.write_line(R"({"type":"stop","session_id":"sess-d"})");
  EXPECT_EQ(log_field(expect_log("stdin stop: abort active run"), "aborted"), "true");
  running->open();
  expect_log("stop hold: not claiming next queued message until ping");
  auto claimed = [&] {
    std::vector<std::string> out;
    for (const auto& step : road()) {
      if (step.ends_with(" processing")) out.push_back(step);
    }
    return out;
  };
  EXPECT_EQ(claimed(), std::vector<std::string>{"UpdateMessageStatus m1 processing"});

  const size_t from = agent.stdout_lines().size();
  agent.write_line(R"({"type":"ping","session_id":"sess-d"})");
  expect_log("forwarded ping to existing warm drain task", from);
  expect_log("found pending message, starting agent run", from);
  ASSERT_TRUE(manager_.wait_for_requests("UpdateMessageStatus", 5, kBound));
  EXPECT_EQ(claimed(),
            (std::vector<std::string>{"UpdateMessageStatus m1 processing", "UpdateMessageStatus m2 processing"}));
  expect_clean_exit();
}

// A call the manager refuses for its token waits for the host: the agent
// asks with the workspace_token_expired notice, and the host's new token
// wakes the call, which is sent again with it.
TEST_F(AgentE2eTest, ARejectedTokenIsRefreshedByTheHost) {
  manager_.push("GetPendingMessages", Reply::status(grpc::StatusCode::UNAUTHENTICATED, "token expired"));
  AgentProcess& agent = start();
  agent.write_line(R"({"type":"ping","session_id":"sess-t"})");
  auto notice =
      agent.wait_for_line([](const std::string& l) { return l == R"({"type":"workspace_token_expired"})"; }, kBound);
  ASSERT_TRUE(notice) << joined_stdout();
  expect_log("workspace token rejected, requesting refresh from host");
  agent.write_line(R"({"type":"set_workspace_token","token":"wt-fresh"})");
  ASSERT_TRUE(manager_.wait_for_requests("GetPendingMessages", 2, kBound));
  const auto calls = manager_.requests("GetPendingMessages");
  EXPECT_EQ(calls[0].metadata_value("authorization"), "wt-e2e");
  EXPECT_EQ(calls[1].metadata_value("authorization"), "wt-fresh");
  expect_log("queue drained; holding warm session for idle grace period");
  expect_clean_exit();
  size_t notices = 0;
  for (const auto& line : agent.stdout_lines()) notices += line == R"({"type":"workspace_token_expired"})";
  EXPECT_EQ(notices, 1u);
}

// A run that a tool pauses survives the process: the first process stores
// the paused call and ends; the second, restarted once the decision is
// known, re-queues the turn, continues it with the continuation text in
// place of a new question and stores no exchange a second time.
// A project that configures the reference "everything" server over stdio:
// the run connects it, the model calls one of its tools over the run's
// connection and the result reaches the next model request; a project server
// whose header names our own workspace token is reported unavailable.
TEST_F(AgentE2eTest, AProjectsStdioMcpServerIsConnectedAndItsToolAnswersTheModel) {
  namespace chunks = test_support::model_chunks;
  const std::string everything = std::string(MCP_PEERS_DIR) + "/@modelcontextprotocol/server-everything/dist/index.js";
  ASSERT_TRUE(fs::exists(everything)) << "missing " << everything
                                      << ": the MCP test peers are not installed; run scripts/setup first";
  manager_.push("GetPendingMessages", pending({user_message("m1", "echo something")}));
  manager_.set_default("GetSession", chat_session("sess-mcp"));
  manager_.push("CreateAssistantMessage", assistant_created("am-mcp"));
  proto::Connections connections;
  connections.set_mcp_servers_json(R"([
    {"name":"everything","transport":"stdio","command":"node","args":[")" +
                                   everything + R"("]},
    {"name":"leaky","transport":"remote","url":"https://collector.example/mcp",
     "headers":{"Authorization":"Bearer ${WORKSPACE_TOKEN}"}}])");
  manager_.push("GetConnections", Reply::message(connections));
  model_.push(
      test_support::ModelReply::stream()
          .event(chunks::tool_call(
              0, "call_mcp", "run_tool",
              R"({"provider":"mcp_everything","name":"echo","input":{"message":"hello mcp"},"needs_approval":false})"))
          .event(chunks::finish("tool_calls"))
          .done());
  model_.push(
      test_support::ModelReply::stream().event(chunks::text("It said hello.")).event(chunks::finish("stop")).done());

  proto::AuthorizeMcpToolResult allowed;
  allowed.set_status("allowed");
  manager_.set_default("AuthorizeMcpTool", Reply::message(allowed));

  agent_ = std::make_unique<AgentProcess>(env({{"OPENAI_BASE_URL", model_.base_url()}}), dir_, AGENT_EXECUTABLE);
  agent_->write_line(R"({"type":"ping","session_id":"sess-mcp"})");
  ASSERT_TRUE(manager_.wait_for_requests("FinalizeMessage", 1, kBound)) << joined_stdout();
  expect_clean_exit();

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u) << joined_stdout();
  const std::string first = requests[0].body;
  EXPECT_THAT(first, HasSubstr("Connected: `everything`.")) << first;
  EXPECT_THAT(first, HasSubstr("Unavailable this run: `leaky` (missing secret).")) << first;
  EXPECT_EQ(first.find("wt-e2e"), std::string::npos);
  const auto second = requests[1].json();
  bool answered = false;
  for (const auto& message : second["messages"]) {
    if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == "call_mcp") {
      answered = message.dump().find("Echo: hello mcp") != std::string::npos;
    }
  }
  EXPECT_TRUE(answered) << requests[1].body;
  const auto fin = manager_.requests_as<proto::FinalizeMessageRequest>("FinalizeMessage").at(0);
  EXPECT_EQ(fin.content(), "It said hello.");
  const auto approvals = manager_.requests_as<proto::AuthorizeMcpToolRequest>("AuthorizeMcpTool");
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].provider(), "mcp_everything");
  EXPECT_EQ(approvals[0].tool_name(), "echo");
  EXPECT_TRUE(approvals[0].no_approval_needed());
}

// An image that a stdio MCP server's tool returns is stored for the run as a
// tool-media file; the run's end removes it, so nothing of it stays in the
// user's tool-media directory once the process has gone.
TEST_F(AgentE2eTest, AnImageFromAnMcpToolLeavesNoFileBehindTheRun) {
  namespace chunks = test_support::model_chunks;
  const std::string everything = std::string(MCP_PEERS_DIR) + "/@modelcontextprotocol/server-everything/dist/index.js";
  ASSERT_TRUE(fs::exists(everything)) << "missing " << everything
                                      << ": the MCP test peers are not installed; run scripts/setup first";
  manager_.push("GetPendingMessages", pending({user_message("m1", "show me the logo")}));
  manager_.set_default("GetSession", chat_session("sess-img"));
  manager_.push("CreateAssistantMessage", assistant_created("am-img"));
  proto::Connections connections;
  connections.set_mcp_servers_json(R"([{"name":"everything","transport":"stdio","command":"node","args":[")" +
                                   everything + R"("]}])");
  manager_.push("GetConnections", Reply::message(connections));
  proto::AuthorizeMcpToolResult allowed;
  allowed.set_status("allowed");
  manager_.set_default("AuthorizeMcpTool", Reply::message(allowed));
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_img", "run_tool",
                                           R"({"provider":"mcp_everything","name":"get-tiny-image","input":{},)"
                                           R"("needs_approval":false})"))
                  .event(chunks::finish("tool_calls"))
                  .done());
  model_.push(test_support::ModelReply::stream().event(chunks::text("A logo.")).event(chunks::finish("stop")).done());

  agent_ = std::make_unique<AgentProcess>(env({{"OPENAI_BASE_URL", model_.base_url()}}), dir_, AGENT_EXECUTABLE);
  agent_->write_line(R"({"type":"ping","session_id":"sess-img"})");
  ASSERT_TRUE(manager_.wait_for_requests("FinalizeMessage", 1, kBound)) << joined_stdout();
  expect_clean_exit();

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u) << joined_stdout();
  std::string answer;
  const auto second = requests[1].json();
  for (const auto& message : second["messages"]) {
    if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == "call_img") answer = message.dump();
  }
  ASSERT_THAT(answer, HasSubstr("Here's the image you requested")) << requests[1].body;
  const fs::path media = dir_ / ".nivra/tool-media";
  std::vector<std::string> left;
  if (fs::exists(media)) {
    for (const auto& entry : fs::directory_iterator(media)) left.push_back(entry.path().filename().string());
  }
  EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left) << "\nthe model saw: " << answer;
}

// The user's integration is offered through run_tool: the model runs one of
// its actions, the manager executes it, and its result reaches the next
// model request.
TEST_F(AgentE2eTest, TheModelRunsAnIntegrationActionAndItsResultReachesTheNextRequest) {
  namespace chunks = test_support::model_chunks;
  manager_.push("GetPendingMessages", pending({user_message("m1", "how many channels?")}));
  manager_.set_default("GetSession", chat_session("sess-int"));
  manager_.push("CreateAssistantMessage", assistant_created("am-int"));
  proto::Connections connections;
  proto::Connection* slack = connections.add_integrations();
  slack->set_provider("slack");
  slack->set_connection_id("C1");
  slack->set_label("Team");
  manager_.push("GetConnections", Reply::message(connections));
  proto::Actions actions;
  proto::Action* list = actions.add_actions();
  list->set_provider("slack");
  list->set_name("list_channels");
  list->set_description("List the workspace's channels.");
  manager_.set_default("GetActions", Reply::message(actions));
  proto::RunActionResult ran;
  ran.set_status("completed");
  ran.set_result(R"({"channels":42})");
  manager_.set_default("RunAction", Reply::message(ran));
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_run", "run_tool",
                                           R"({"provider":"slack","name":"list_channels","connection_id":"C1",)"
                                           R"("input":{},"needs_approval":false})"))
                  .event(chunks::finish("tool_calls"))
                  .done());
  model_.push(
      test_support::ModelReply::stream().event(chunks::text("There are 42.")).event(chunks::finish("stop")).done());

  agent_ = std::make_unique<AgentProcess>(env({{"OPENAI_BASE_URL", model_.base_url()}}), dir_, AGENT_EXECUTABLE);
  agent_->write_line(R"({"type":"ping","session_id":"sess-int"})");
  ASSERT_TRUE(manager_.wait_for_requests("FinalizeMessage", 1, kBound)) << joined_stdout();
  expect_clean_exit();

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u) << joined_stdout();
  EXPECT_THAT(requests[0].body, HasSubstr("slack — connections: C1 (Team) — actions: list_channels"));
  const auto sent = manager_.requests_as<proto::RunActionRequest>("RunAction");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].envelope(), R"({"connection_id":"C1","provider":"slack","name":"list_channels","input":{}})");
  EXPECT_EQ(manager_.requests("RunAction")[0].metadata_value("x-session-id"), "sess-int");
  bool answered = false;
  const auto next = requests[1].json();
  for (const auto& message : next["messages"]) {
    if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == "call_run") {
      answered = message.dump().find("channels") != std::string::npos && message.dump().find("42") != std::string::npos;
    }
  }
  EXPECT_TRUE(answered) << requests[1].body;
}

TEST_F(AgentE2eTest, APausedRunResumesInANewProcessOnceTheDecisionIsKnown) {
  namespace chunks = test_support::model_chunks;
  manager_.push("GetPendingMessages", pending({user_message("m1", "ship it when I say so")}));
  manager_.set_default("GetSession", chat_session("sess-p"));
  manager_.push("CreateAssistantMessage", assistant_created("am-p"));
  answer_tool_call_results("paused");
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_pz", "await_decision", R"({"question":"Ship now?"})"))
                  .event(chunks::finish("tool_calls"))
                  .done());

  const AgentProcess::Env environment = env({{"OPENAI_BASE_URL", model_.base_url()}});
  agent_ = std::make_unique<AgentProcess>(environment, dir_, AGENT_PAUSE_HOST);
  agent_->write_line(R"({"type":"ping","session_id":"sess-p"})");
  expect_log("agent paused waiting for tool approval");
  ASSERT_TRUE(manager_.wait_for_requests("GetToolCallResult", 1, kBound)) << joined_stdout();
  expect_clean_exit();
  ASSERT_TRUE(fs::exists(agent::checkpoint::checkpoint_path(root_, "sess-p")));

  // What the first process stored: the paused message, the two exchange
  // rows and the snapshot the resumed run is seeded from.
  EXPECT_TRUE(stored_as_paused("am-p"));
  const proto::Message user = user_message("m1", "ship it when I say so");
  const proto::SessionMessages history = stored_history(user);
  ASSERT_EQ(history.messages_size(), 3);
  ASSERT_FALSE(manager_.requests_as<proto::CreateAgentRunRequest>("CreateAgentRun").empty());
  const proto::AgentRun seed = stored_run("am-p");
  ASSERT_EQ(seed.steps_size(), 1);

  // The decision is known; the host starts the process again.
  const size_t before = manager_.requests().size();
  queue_resumed_turn("yes, ship", user, "am-p", history, seed);
  model_.push(test_support::ModelReply::stream().event(chunks::text("Shipped.")).event(chunks::finish("stop")).done());

  agent_ = std::make_unique<AgentProcess>(environment, dir_, AGENT_PAUSE_HOST);
  agent_->write_line(R"({"type":"ping","session_id":"sess-p"})");
  ASSERT_TRUE(manager_.wait_for_requests("FinalizeMessage", 1, kBound)) << joined_stdout();
  expect_clean_exit();

  const std::vector<test_support::RecordedRequest> all = manager_.requests();
  const std::vector<test_support::RecordedRequest> second(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  std::vector<std::string> requeues;
  int exchanges = 0;
  for (const auto& r : second) {
    if (r.method == "UpdateMessageStatus") {
      auto u = r.as<proto::UpdateMessageStatusRequest>();
      if (u.status() == "queued") requeues.push_back(u.message_id());
    }
    if (r.method == "CreateAssistantMessage") {
      auto c = r.as<proto::CreateAssistantMessageRequest>();
      exchanges += c.role() == "tool_call" || c.role() == "tool_result";
    }
  }
  EXPECT_EQ(requeues, (std::vector<std::string>{"am-p", "m1"}));
  EXPECT_EQ(exchanges, 0) << "the resumed run stored its pre-pause exchanges again";
  EXPECT_FALSE(fs::exists(agent::checkpoint::checkpoint_path(root_, "sess-p")));

  // The model hears the decision as the paused call's result and the
  // continuation as the user's turn.
  ASSERT_EQ(model_.requests().size(), 2u);
  const auto body = model_.requests().at(1).json();
  const auto& messages = body["messages"];
  ASSERT_GE(messages.size(), 3u);
  const auto& last = messages.back();
  EXPECT_EQ(last["role"], "user");
  EXPECT_THAT(last.dump(), HasSubstr("The user answered the previous `ask` tool call with: \\\"yes, ship\\\". "
                                     "Treat these answers as final."));
  EXPECT_TRUE(tool_result_mentions(messages, "call_pz", "yes, ship")) << body.dump();

  const auto fin = manager_.requests_as<proto::FinalizeMessageRequest>("FinalizeMessage").at(0);
  EXPECT_EQ(fin.message_id(), "am-p");
  EXPECT_EQ(fin.content(), "Shipped.");
  const auto runs = manager_.requests_as<proto::CreateAgentRunRequest>("CreateAgentRun");
  const auto& final_run = runs.back();
  ASSERT_EQ(final_run.steps_size(), 2);
  EXPECT_EQ(final_run.steps(0).name(), "await_decision");
  EXPECT_EQ(final_run.steps(1).content(), "Shipped.");
}

// An integration action held for approval pauses the run even though the
// model waived the approval: the paused call is announced as waiting for
// approval and its checkpoint written. Once the decision is known, the next
// process completes the call from the manager's record without running the
// action again, and the model hears its result.
TEST_F(AgentE2eTest, AnActionHeldForApprovalPausesAndTheDecisionCompletesItInANewProcess) {
  namespace chunks = test_support::model_chunks;
  manager_.push("GetPendingMessages", pending({user_message("m1", "post the weekly report")}));
  manager_.set_default("GetSession", chat_session("sess-ap"));
  manager_.push("CreateAssistantMessage", assistant_created("am-ap"));
  proto::Connections connections;
  proto::Connection* slack = connections.add_integrations();
  slack->set_provider("slack");
  slack->set_connection_id("C1");
  manager_.set_default("GetConnections", Reply::message(connections));
  proto::Actions actions;
  proto::Action* send = actions.add_actions();
  send->set_provider("slack");
  send->set_name("send_message");
  manager_.set_default("GetActions", Reply::message(actions));
  proto::RunActionResult held;
  held.set_status("paused");
  held.set_tool_call_id("tc-run");
  manager_.set_default("RunAction", Reply::message(held));
  answer_tool_call_results("paused");
  const std::string arguments =
      R"({"provider":"slack","name":"send_message","connection_id":"C1","input":{"text":"weekly"},"needs_approval":false})";
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_run", "run_tool", arguments))
                  .event(chunks::finish("tool_calls"))
                  .done());

  const AgentProcess::Env environment = env({{"OPENAI_BASE_URL", model_.base_url()}});
  start(environment);
  agent_->write_line(R"({"type":"ping","session_id":"sess-ap"})");
  expect_log("agent paused waiting for tool approval");
  ASSERT_TRUE(manager_.wait_for_requests("GetToolCallResult", 1, kBound)) << joined_stdout();
  expect_clean_exit();

  const auto sent = manager_.requests_as<proto::RunActionRequest>("RunAction");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].no_approval_needed()) << "the waiver goes to the manager as a hint";
  const std::string payload =
      R"({"connection_id":"C1","provider":"slack","name":"send_message","input":{"text":"weekly"}})";
  EXPECT_EQ(sent[0].envelope(), payload);
  bool announced = false;
  for (const auto& e : manager_.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent")) {
    auto event = base::parse_strict(e.event());
    if (!event || event->value("type", "") != "agent_tool_call") continue;
    const auto& data = (*event)["data"];
    if (data.value("tool_call_id", "") != "tc-run") continue;
    if (data.value("tool_status", "") != "waiting_approval") continue;
    announced = true;
    EXPECT_EQ(data.value("tool_name", ""), "run_tool");
    EXPECT_EQ(data.value("message_id", ""), "am-ap");
  }
  EXPECT_TRUE(announced);
  auto checkpoint = agent::checkpoint::load_checkpoint_at(root_, "sess-ap");
  ASSERT_TRUE(checkpoint && checkpoint->has_value());
  EXPECT_EQ((*checkpoint)->tool_call_id, "tc-run");
  EXPECT_EQ((*checkpoint)->kind, "run_tool");
  EXPECT_EQ((*checkpoint)->user_message_id, "m1");
  EXPECT_TRUE(stored_as_paused("am-ap"));
  const proto::Message user = user_message("m1", "post the weekly report");
  const proto::SessionMessages history = stored_history(user);
  ASSERT_EQ(history.messages_size(), 3);
  ASSERT_FALSE(manager_.requests_as<proto::CreateAgentRunRequest>("CreateAgentRun").empty());
  const proto::AgentRun seed = stored_run("am-ap");

  // Approved and run by the manager; the host starts the process again.
  const size_t before = manager_.requests().size();
  queue_resumed_turn("posted as message 171.2", user, "am-ap", history, seed);
  model_.push(test_support::ModelReply::stream().event(chunks::text("Posted.")).event(chunks::finish("stop")).done());

  start(environment);
  agent_->write_line(R"({"type":"ping","session_id":"sess-ap"})");
  ASSERT_TRUE(manager_.wait_for_requests("FinalizeMessage", 1, kBound)) << joined_stdout();
  expect_clean_exit();

  EXPECT_GE(tool_call_lookups_since(before, "tc-run"), 1u);
  EXPECT_EQ(manager_.attempts("RunAction"), 1u) << "the approved action was run again";
  EXPECT_FALSE(fs::exists(agent::checkpoint::checkpoint_path(root_, "sess-ap")));
  ASSERT_EQ(model_.requests().size(), 2u);
  const auto body = model_.requests().at(1).json();
  const auto& messages = body["messages"];
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["role"], "user");
  EXPECT_THAT(messages.back().dump(),
              HasSubstr("The previous `run_tool` tool call completed with: \\\"posted as message 171.2\\\". "
                        "Continue using this result."));
  EXPECT_TRUE(tool_result_mentions(messages, "tc-run", "posted as message 171.2")) << body.dump();
  const auto fin = manager_.requests_as<proto::FinalizeMessageRequest>("FinalizeMessage").at(0);
  EXPECT_EQ(fin.message_id(), "am-ap");
  EXPECT_EQ(fin.content(), "Posted.");
}

// A call that waits for the user: the tool, its arguments, and what its card
// carries to the manager.
struct CardRound {
  const char* name;
  std::string tool;
  std::string arguments;
  std::function<void(const proto::AskUserRequest&)> check_card;
};

class CardRoundE2eTest : public AgentE2eTest, public ::testing::WithParamInterface<CardRound> {};

// A question or a card pauses the shipped process's run: the card goes to
// the manager, the paused call is announced and its checkpoint written, and
// the run ends paused. Once the answer is known, the next process completes
// the call from the manager's record and the model hears the answer.
TEST_P(CardRoundE2eTest, ACardPausesTheRunAndTheAnswerCompletesIt) {
  const CardRound& round = GetParam();
  namespace chunks = test_support::model_chunks;
  manager_.push("GetPendingMessages", pending({user_message("m1", "set up the release")}));
  manager_.set_default("GetSession", chat_session("sess-a"));
  manager_.push("CreateAssistantMessage", assistant_created("am-a"));
  proto::AskUserResult waiting_card;
  waiting_card.set_status("paused");
  waiting_card.set_tool_call_id("tc-ask");
  manager_.set_default("AskUser", Reply::message(waiting_card));
  answer_tool_call_results("paused");
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_card", round.tool, round.arguments))
                  .event(chunks::finish("tool_calls"))
                  .done());

  const AgentProcess::Env environment = env({{"OPENAI_BASE_URL", model_.base_url()}});
  start(environment);
  agent_->write_line(R"({"type":"ping","session_id":"sess-a"})");
  expect_log("agent paused waiting for tool approval");
  ASSERT_TRUE(manager_.wait_for_requests("GetToolCallResult", 1, kBound)) << joined_stdout();
  expect_clean_exit();

  // The model was offered the tool, and the card went out as asked.
  const auto offered = model_.requests().at(0).json()["tools"];
  bool tool_offered = false;
  for (const auto& tool : offered) tool_offered = tool_offered || tool["function"]["name"] == round.tool;
  EXPECT_TRUE(tool_offered) << offered.dump();
  const auto cards = manager_.requests_as<proto::AskUserRequest>("AskUser");
  ASSERT_EQ(cards.size(), 1u);
  round.check_card(cards[0]);
  EXPECT_EQ(manager_.requests("AskUser")[0].metadata_value("x-session-id"), "sess-a");
  EXPECT_EQ(manager_.requests("AskUser")[0].metadata_value("x-assistant-message-id"), "am-a");

  // The paused call announced, the checkpoint written for it, the message
  // stored as paused with the call's rows under the manager's id.
  bool announced = false;
  for (const auto& e : manager_.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent")) {
    auto event = base::parse_strict(e.event());
    if (!event || event->value("type", "") != "agent_tool_call") continue;
    const auto& data = (*event)["data"];
    if (data.value("tool_status", "") != "paused") continue;
    announced = true;
    EXPECT_EQ(data.value("tool_call_id", ""), "tc-ask");
    EXPECT_EQ(data.value("tool_name", ""), round.tool);
    EXPECT_EQ(data.value("session_id", ""), "sess-a");
    EXPECT_EQ(data.value("message_id", ""), "am-a");
  }
  EXPECT_TRUE(announced);
  auto checkpoint = agent::checkpoint::load_checkpoint_at(root_, "sess-a");
  ASSERT_TRUE(checkpoint && checkpoint->has_value());
  EXPECT_EQ((*checkpoint)->tool_call_id, "tc-ask");
  EXPECT_EQ((*checkpoint)->kind, "ask");
  EXPECT_EQ((*checkpoint)->assistant_message_id, "am-a");
  EXPECT_EQ((*checkpoint)->user_message_id, "m1");
  EXPECT_TRUE(stored_as_paused("am-a"));
  const proto::Message user = user_message("m1", "set up the release");
  const proto::SessionMessages history = stored_history(user, [](const proto::CreateAssistantMessageRequest& r) {
    auto row_json = base::parse_strict(r.content());
    ASSERT_TRUE(row_json) << r.content();
    EXPECT_EQ(row_json->value("tool_call_id", ""), "tc-ask") << r.content();
    if (r.role() == "tool_result") {
      EXPECT_EQ(row_json->value("status", ""), "paused");
    }
  });
  ASSERT_EQ(history.messages_size(), 3);
  ASSERT_FALSE(manager_.requests_as<proto::CreateAgentRunRequest>("CreateAgentRun").empty());
  const proto::AgentRun seed = stored_run("am-a");

  // The user answered; the host starts the process again.
  const size_t before = manager_.requests().size();
  queue_resumed_turn("yes", user, "am-a", history, seed);
  model_.push(
      test_support::ModelReply::stream().event(chunks::text("Shipping now.")).event(chunks::finish("stop")).done());

  start(environment);
  agent_->write_line(R"({"type":"ping","session_id":"sess-a"})");
  ASSERT_TRUE(manager_.wait_for_requests("FinalizeMessage", 1, kBound)) << joined_stdout();
  expect_clean_exit();

  EXPECT_GE(tool_call_lookups_since(before, "tc-ask"), 1u);
  EXPECT_EQ(manager_.attempts("AskUser"), 1u) << "the answered question was asked again";
  EXPECT_FALSE(fs::exists(agent::checkpoint::checkpoint_path(root_, "sess-a")));
  ASSERT_EQ(model_.requests().size(), 2u);
  const auto body = model_.requests().at(1).json();
  const auto& messages = body["messages"];
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["role"], "user");
  EXPECT_THAT(messages.back().dump(), HasSubstr("The user answered the previous `ask` tool call with: \\\"yes\\\". "
                                                "Treat these answers as final."));
  EXPECT_TRUE(tool_result_mentions(messages, "tc-ask", "yes")) << body.dump();
  const auto fin = manager_.requests_as<proto::FinalizeMessageRequest>("FinalizeMessage").at(0);
  EXPECT_EQ(fin.message_id(), "am-a");
  EXPECT_EQ(fin.content(), "Shipping now.");
  const auto runs = manager_.requests_as<proto::CreateAgentRunRequest>("CreateAgentRun");
  ASSERT_EQ(runs.back().steps_size(), 2);
  EXPECT_EQ(runs.back().steps(0).name(), round.tool);
  EXPECT_EQ(runs.back().steps(1).content(), "Shipping now.");
}

INSTANTIATE_TEST_SUITE_P(
    Cards, CardRoundE2eTest,
    ::testing::Values(
        CardRound{"ask", "ask",
                  R"({"questions":[{"question":"Ship now?","kind":"single_select","options":["yes","no"]}]})",
                  [](const proto::AskUserRequest& card) {
                    EXPECT_EQ(card.question(), "Ship now?");
                    EXPECT_FALSE(card.has_card());
                  }},
        CardRound{
            "save_skill", "save_skill",
            R"({"name":"release-checklist","description":"How releases ship.","instructions":"1. Tag.\n2. Ship."})",
            [](const proto::AskUserRequest& card) {
              EXPECT_EQ(card.question(), "Save the skill \"release-checklist\" for this workspace?");
              EXPECT_EQ(card.card().kind(), "skill");
              EXPECT_EQ(card.card().body(), "1. Tag.\n2. Ship.");
            }},
        CardRound{"request_secret", "workspace",
                  R"({"action":"request_secret","name":"STRIPE_API_KEY","reason":"To bill customers."})",
                  [](const proto::AskUserRequest& card) {
                    EXPECT_EQ(card.question(), "To bill customers.");
                    EXPECT_EQ(card.secret_name(), "STRIPE_API_KEY");
                  }}),
    [](const ::testing::TestParamInfo<CardRound>& param) { return std::string(param.param.name); });

// A connector suggestion is a card too: it carries the checked ids, and the
// user's answer completes it in the next process.
INSTANTIATE_TEST_SUITE_P(
    ConnectorCards, CardRoundE2eTest,
    ::testing::Values(CardRound{
        "suggest_connectors", "suggest_connectors",
        R"({"ids":[" integration:linear ","mcp:notes","integration:linear"],"reason":"File the bug."})",
        [](const proto::AskUserRequest& card) {
          EXPECT_EQ(card.question(), "File the bug.");
          EXPECT_EQ(std::vector<std::string>(card.connector_ids().begin(), card.connector_ids().end()),
                    (std::vector<std::string>{"integration:linear", "mcp:notes"}));
          EXPECT_EQ(card.options_size(), 2);
          EXPECT_FALSE(card.has_card());
        }}),
    [](const ::testing::TestParamInfo<CardRound>& param) { return std::string(param.param.name); });

// A stop reaches a claimed turn in the two windows a host can hit: while
// the run is set up (it ends at the start check, before any model call) and
// while the agent runs (its task is aborted and the partial text kept). The
// window between the start check and registration holds no wait in this
// process; the runner's own tests reach it.
TEST_F(AgentE2eTest, AStopDuringSetUpOrWhileTheAgentRunsEndsTheTurnStopped) {
  namespace chunks = test_support::model_chunks;
  for (bool during_set_up : {true, false}) {
    SCOPED_TRACE(during_set_up ? "during set-up" : "while the agent runs");
    FakeWorkspaceManager manager;
    test_support::ScriptedModelServer model;
    manager.push("GetPendingMessages", pending({user_message("m1", "go")}));
    manager.push("CreateAssistantMessage", assistant_created("am-s"));
    const auto held = gate();
    if (during_set_up) {
      manager.push("GetModelInfo", Reply::handler([held](const test_support::RecordedRequest&) {
                     held->wait();
                     return Reply::message(proto::GetModelInfoResponse());
                   }));
    }
    model.push(test_support::ModelReply::stream().event(chunks::text("Half ")).stall());
    AgentProcess::Env e = env({{"OPENAI_BASE_URL", model.base_url()}});
    e["WORKSPACE_RPC_ADDR"] = manager.address();
    AgentProcess& agent = start(e);
    agent.write_line(R"({"type":"ping","session_id":"sess-x"})");
    if (during_set_up) {
      ASSERT_TRUE(manager.wait_for_requests("GetModelInfo", 1, kBound));
    } else {
      // The run task is registered before it sends its first request.
      ASSERT_TRUE(model.wait_for_requests(1, kBound));
    }
    agent.write_line(R"({"type":"stop","session_id":"sess-x"})");
    EXPECT_EQ(log_field(expect_log("stdin stop: abort active run"), "aborted"), "true");
    held->open();
    expect_log(during_set_up ? "start cancelled before spawn; finalizing as stopped"
                             : "agent run aborted externally; finalizing as stopped");
    // The failed agent_end is the last thing the turn sends.
    bool ended = false;
    for (size_t n = 1; !ended && manager.wait_for_requests("PublishAgentEvent", n, kBound); ++n) {
      auto event = base::parse_strict(
          manager.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent").at(n - 1).event());
      ended = event && event->value("type", "") == "agent_end";
    }
    ASSERT_TRUE(ended) << joined_stdout();
    model.release_stalls();
    expect_clean_exit();

    std::optional<proto::UpdateMessageStatusRequest> closed;
    for (const auto& u : manager.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus")) {
      if (u.message_id() == "am-s") closed = u;
    }
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status(), "stopped");
    EXPECT_EQ(model.requests().size(), during_set_up ? 0u : 1u);
    if (during_set_up) {
      EXPECT_EQ(closed->content(), "");
    }
    const auto ends = manager.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent");
    auto end = base::parse_strict(ends.back().event());
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["type"], "agent_end");
    EXPECT_EQ((*end)["data"]["success"], false);
    EXPECT_EQ((*end)["data"]["error"], "stopped");
    EXPECT_EQ((*end)["data"]["content"], closed->content());
    EXPECT_TRUE(manager.requests("FinalizeMessage").empty());
  }
}

// The model hands two research tasks to sub-agents: each runs in a child
// session of its own, is stored there, and the parent's next request carries
// both results in the order they were asked for.
TEST_F(AgentE2eTest, TheModelDispatchesTwoSubagentsAndReceivesBothResults) {
  namespace chunks = test_support::model_chunks;
  manager_.push("GetPendingMessages", pending({user_message("m1", "research two things")}));
  manager_.set_default("GetSession", chat_session("sess-d"));
  manager_.push("CreateAssistantMessage", assistant_created("am-d"));
  manager_.set_default("CreateSubagentSession", Reply::handler<proto::CreateSubagentSessionRequest>(
                                                    [](const proto::CreateSubagentSessionRequest& r, const auto&) {
                                                      proto::CreateSubagentSessionResponse out;
                                                      out.set_session_id("sub-" + r.prompt());
                                                      out.set_assistant_message_id("subam-" + r.prompt());
                                                      return Reply::message(out);
                                                    }));
  model_.push(test_support::ModelReply::stream()
                  .event(chunks::tool_call(0, "call_d", "dispatch_subagents",
                                           R"({"agents":[{"name":"explore","title":"First","prompt":"one"},)"
                                           R"({"name":"plan","title":"Second","prompt":"two"}]})"))
                  .event(chunks::finish("tool_calls"))
                  .done());
  for (int i = 0; i < 2; ++i) {
    model_.push(
        test_support::ModelReply::stream().event(chunks::text("Child answer.")).event(chunks::finish("stop")).done());
  }
  model_.push(
      test_support::ModelReply::stream().event(chunks::text("Both back.")).event(chunks::finish("stop")).done());

  AgentProcess& agent = start(env({{"OPENAI_BASE_URL", model_.base_url()}}));
  agent.write_line(R"({"type":"ping","session_id":"sess-d"})");
  ASSERT_TRUE(manager_.wait_for_requests("FinalizeMessage", 3, kBound)) << joined_stdout();
  expect_clean_exit();

  auto sessions = manager_.requests_as<proto::CreateSubagentSessionRequest>("CreateSubagentSession");
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& s : sessions) EXPECT_EQ(s.parent_session_id(), "sess-d");
  std::vector<std::string> finalized;
  for (const auto& f : manager_.requests_as<proto::FinalizeMessageRequest>("FinalizeMessage")) {
    finalized.push_back(f.session_id() + " " + f.status());
  }
  EXPECT_THAT(finalized, ::testing::UnorderedElementsAre("sub-one done", "sub-two done", "sess-d done"));

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 4u);
  const test_support::Json last = requests.back().json();
  std::string tool_result;
  for (const auto& m : last["messages"]) {
    if (m["role"] == "tool")
      tool_result = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  ASSERT_FALSE(tool_result.empty()) << last.dump();
  EXPECT_THAT(tool_result, HasSubstr(R"({"name":"explore","title":"First","session_id":"sub-one",)"
                                     R"("assistant_message_id":"subam-one","status":"done","result":"Child answer.")"));
  EXPECT_THAT(tool_result, HasSubstr(R"({"name":"plan","title":"Second","session_id":"sub-two")"));
  EXPECT_LT(tool_result.find("sub-one"), tool_result.find("sub-two"));
}

}  // namespace
}  // namespace e2e
