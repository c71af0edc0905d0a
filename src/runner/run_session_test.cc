// One whole run against the fake manager, with a run task that plays a
// script of events: the road of a plain answer, the three windows a stop can
// reach a run in, and the resume roads.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agent/checkpoint.h"
#include "agent/steering/steering.h"
#include "config/test_env.h"
#include "mcp/mcp_test_support.h"
#include "runner/agent_runner.h"
#include "runner/queued_run_events.h"
#include "runner/runner_test_support.h"
#include "runtime/notify.h"
#include "runtime/testing.h"
#include "telemetry/capture_sink.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/temp_dir.h"

namespace runner {
namespace {

using test_support::FakeWorkspaceManager;
using test_support::Reply;
namespace ev = run_event;

// Builds the event that closes a successful script. The text is passed separately from the
// streamed pieces, so a script with text events should repeat their sum here, as "Hi " and "there"
// do with "Hi there". The token counts are small fixed figures.
ev::Done done(std::string text) {
  ev::Done d;
  d.final_text = std::move(text);
  d.usage.input_tokens = 3;
  d.usage.output_tokens = 2;
  return d;
}

// When the scripted run task asks for a stop, relative to its events.
enum class StopAt { never, during_start, after_events };

// Drives the real run_session while replacing the step that would start an agent. A test fills the
// script and stop fields, calls run(), then reads what start_run recorded and what the fake
// manager received. The fields live as long as the fixture, so a test that loops over cases must
// reset the recordings it counts, such as prompts_ or starts_, between cases.
class RunSessionTest : public test::RunnerTest {
 protected:
  RunSessionTest() {
    runner_->set_run_starter([this](RunStart start) { return start_run(std::move(start)); });
  }

  // From now on the runner speaks to `fake`, its runs played by the script.
  void speak_to(FakeWorkspaceManager& fake) {
    // The starter belongs to the runner object, so a new runner needs it installed again. The
    // script and recording fields are left as they are. methods() still reads fake_, so a test
    // that switches managers has to query its own fake.
    runner_ = runner_over(fake);
    runner_->set_run_starter([this](RunStart start) { return start_run(std::move(start)); });
  }

  // Stands in for the agent launch. It first records what the set-up handed over, then runs the
  // test's hook, then applies an early stop, and only after that spawns the scripted task.
  // run_session is suspended on this coroutine throughout, so nothing done here can see the run as
  // registered yet.
  runtime::Task<StartedRun> start_run(RunStart start) {
    // Both std::get calls throw if the prompt is not a user message that begins with text, so a
    // prompt of another shape fails the test here instead of being recorded wrongly.
    prompts_.push_back(std::get<llm::TextPart>(std::get<llm::UserMessage>(start.prompt).content.at(0)).text);
    preambles_.push_back(start.agent.settings.preamble.value_or(""));
    // Cleared first so that a run whose agent carries no steering hook leaves null here, not the
    // hook of the previous case.
    steering_.reset();
    for (const auto& hook : start.agent.hooks) {
      if (auto s = std::dynamic_pointer_cast<agent::steering::SteeringHook>(hook)) steering_ = s;
    }
    starts_ += 1;
    mcp_seen_.clear();
    for (const auto& server : start.mcp_servers) {
      std::vector<std::string> tools;
      for (const auto& tool : server.tools) tools.push_back(tool.name);
      mcp_seen_.emplace_back(server.name, std::move(tools));
    }
    // Awaited while `start` still holds the server connections, so a hook can call their tools.
    // Nothing has been spawned yet, so no scripted event can come before the hook ends.
    if (on_start_) co_await on_start_(start);
    // run_session has already passed its check for a cancelled start but calls register_run only
    // after this coroutine returns. The stop therefore has no abort handle to act on yet, and has
    // to be remembered until the registration for the run to end as stopped.
    if (stop_at_ == StopAt::during_start) runner_->aborts()->abort(start.session_id);
    // The capacity is far above the handful of events a script here sends, so a send does not have
    // to wait for the drain to catch up.
    auto [tx, rx] = runtime::make_bounded_queue<RunEvent>(1024);
    auto task = runtime::spawn(start.executor, play(std::move(tx), start.session_id));
    // The same handle goes to the event source and to the StartedRun. run_session registers the
    // latter, which is how an abort by session id reaches the scripted task.
    auto abort = task.abort_handle();
    co_return StartedRun{std::make_unique<QueuedRunEvents>(std::move(rx), abort), abort};
  }

  // Plays the run in a fixed order: claim queued messages, then the steered call, then the script,
  // then the stop. Steering comes first so that a message is already claimed when a scripted
  // error, pause or stop ends the run, which is the state the requeue tests need.
  runtime::Task<void> play(runtime::Sender<RunEvent> tx, std::string session_id) {
    // As after a tool call: the run's steering claims what was queued.
    if (steer_ && steering_) (void)co_await steering_->claim_queued();
    if (steered_call_ && steering_) {
      // A call whose output the steering rewrites, as the agent loop runs it.
      RunEvent announced = ev::ToolCall{"c1", "read", llm::SharedText("{}")};
      // The call is announced before its outcome is handled, so the drain knows step c1 even when
      // the result is held back. In that case the call stays pending and has no stored output.
      co_await tx.send(std::move(announced));
      llm::Scratchpad pad;
      llm::RunContext ctx{pad};
      const llm::ToolCallDispatch dispatch{"c1", "read", llm::SharedText("{}")};
      const llm::ToolOutput output = llm::ToolOutput::text(steered_call_->output);
      const llm::ToolCallOutcome outcome{dispatch, output};
      llm::ToolOutcomeAnswer answer = co_await steering_->on_tool_outcome(ctx, outcome);
      // With false, the steering has claimed the message and written it into an answer that the
      // drain never receives. requeue_unread_steering then finds no stored output for c1 and the
      // message has to return to the queue.
      if (steered_call_->result_reaches_run) {
        // An empty answer means the steering left the output alone, so the original text is sent.
        // Otherwise the first part of the answer is the rewritten output that carries the message.
        std::string text = answer ? std::get<llm::TextPart>(answer->at(0)).text : steered_call_->output;
        RunEvent result = ev::ToolResult{"c1", std::move(text)};
        co_await tx.send(std::move(result));
      }
    }
    // The events are moved out, so script_ holds spent values afterwards. Assign it again before
    // each further run in the same test.
    for (RunEvent& e : script_) co_await tx.send(std::move(e));
    if (stop_at_ == StopAt::after_events) {
      // The stop is requested only after every scripted event has been sent. The task then waits
      // on a notification that nobody signals, so it cannot return by itself and the abort is what
      // ends it. Returning here instead would let the run look as if its events had simply run
      // out.
      runner_->aborts()->abort(session_id);
      runtime::Notify never;
      co_await never.wait();
    }
  }

  // A turn with no stored messages, no project and no session kind, so it counts as an interactive
  // chat. The model is in stored form: set-up splits "thinking:gpt-4o" and asks the manager about
  // "gpt-4o". Tests change single fields before passing it to run().
  SessionTurn turn() {
    SessionTurn t;
    t.session.key = "sess-1";
    t.session_id = "sess-1";
    t.message_id = "user-1";
    t.assistant_id = "asst-1";
    t.prompt = "hello";
    t.user_id = "u-1";
    t.model = "thinking:gpt-4o";
    return t;
  }

  base::Result<RunOutcome> run(SessionTurn t) {
    return runtime::testing::run([&]() -> runtime::Task<base::Result<RunOutcome>> {
      // Opens the start window before run_session, as the stop registry expects. A stop placed
      // right after it is kept through the whole set-up and is found by stopped_before_start, so
      // the agent is not launched.
      runner_->aborts()->begin_start(t.session_id);
      if (stop_before_) runner_->aborts()->abort(t.session_id);
      co_return co_await runner_->run_session(std::move(t));
    });
  }

  // Lists the calls to fake_ in the order they were recorded, with the status joined to status
  // updates, for example "UpdateMessageStatus:done". That lets one list comparison check both the
  // order of calls and how the message was closed.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      std::string m = r.method;
      if (m == "UpdateMessageStatus") m += ":" + r.as<proto::UpdateMessageStatusRequest>().status();
      out.push_back(m);
    }
    return out;
  }

  // Puts a paused call on disk. turn() has no messages, so detect_resume finds no paused tool
  // result in the history and falls back on this checkpoint, looking up "call-9". A failed ASSERT
  // leaves only this helper, not the calling test.
  void pause_checkpoint(std::string kind) {
    agent::checkpoint::PauseCheckpoint cp;
    cp.session_id = "sess-1";
    cp.assistant_message_id = "asst-1";
    cp.tool_call_id = "call-9";
    cp.kind = std::move(kind);
    ASSERT_TRUE(agent::checkpoint::write_checkpoint_at(root_.path(), cp));
  }
  bool checkpoint_exists() const {
    auto cp = agent::checkpoint::load_checkpoint_at(root_.path(), "sess-1");
    return cp && *cp;
  }
  // Marks the row as found, which detect_resume checks before it looks at the status. A
  // default-built response has found unset and stands for a missing row instead.
  proto::GetToolCallResultResponse row(std::string status, std::string summary = "") {
    proto::GetToolCallResultResponse r;
    r.set_found(true);
    r.set_status(std::move(status));
    r.set_result_summary(std::move(summary));
    return r;
  }

  std::vector<RunEvent> script_;
  // Set by the test before run() and not reset by it, so a looping test assigns it for each case.
  StopAt stop_at_ = StopAt::never;
  bool stop_before_ = false;
  int starts_ = 0;
  std::vector<std::string> prompts_;
  std::vector<std::string> preambles_;
  // Each connected server's name and tool names (the transports themselves
  // must not outlive the run's loop).
  std::vector<std::pair<std::string, std::vector<std::string>>> mcp_seen_;
  std::function<runtime::Task<void>(const RunStart&)> on_start_;
  bool steer_ = false;
  // Describes one call whose output passes through the steering: the raw output, and whether the
  // rewritten result is sent on to the drain. It is separate from steer_, which claims messages
  // without any tool call.
  struct SteeredCall {
    std::string output;
    bool result_reaches_run = true;
  };
  std::optional<SteeredCall> steered_call_;
  // Keeps the hook of the latest run after that run has ended, so a test can assert that the agent
  // really had steering before it trusts the message statuses.
  std::shared_ptr<agent::steering::SteeringHook> steering_;
};

TEST_F(RunSessionTest, APlainAnswerGoesThroughSetUpStartAndDrain) {
  proto::RevealPiiResponse tokens;
  (*tokens.mutable_values())["u-1"] = "[PERSON_1]";
  fake_.push("PersonTokens", Reply::message(tokens));
  script_ = {ev::Text{"Hi "}, ev::Text{"there"}, done("Hi there")};

  auto outcome = run(turn());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(outcome->session);
  EXPECT_FALSE(outcome->requeue_message);
  std::vector<std::string> m = methods();
  // Three side-by-side lookups, the person tokens, and three calls that store and close the
  // answer. An exact count also catches an extra call, such as a second status update.
  ASSERT_EQ(m.size(), 7u);
  std::sort(m.begin(), m.begin() + 3);  // the set-up lookups overlap
  EXPECT_EQ(m, (std::vector<std::string>{"GetConnections", "GetModelInfo", "ListSkills", "PersonTokens",
                                         "CreateAgentRun", "FinalizeMessage", "UpdateMessageStatus:done"}));
  EXPECT_EQ(fake_.requests_as<proto::GetModelInfoRequest>("GetModelInfo").at(0).model(), "gpt-4o");
  ASSERT_EQ(prompts_.size(), 1u);
  // The sender prefix joins the user id with the placeholder that load_person_tokens fetched. It
  // would lack "[PERSON_1]" if the tokens were loaded after the prompt was built.
  EXPECT_EQ(prompts_[0], "@u-1 ([PERSON_1]): hello");
  EXPECT_EQ(outcome->session->messages.back().content, "Hi there");
  EXPECT_TRUE(std::filesystem::is_directory(root_.path() / ".nivra" / "scratch" / "sess-1"));
}

// Only a scheduled run is unattended: nobody watches it, so its prompt says
// how to work alone. Flow steps and Slack guests are restricted (file tools,
// no prompt of their own) but someone reads their answer.
TEST_F(RunSessionTest, OnlyAScheduledRunGetsTheUnattendedPrompt) {
  struct Case {
    std::optional<std::string> kind;
    bool unattended;
  };
  // The padded " schedule " counts as scheduled while "Schedule" does not, so the kind is trimmed
  // but compared with case. No kind at all means an ordinary attended chat.
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"schedule", true},     {" schedule ", true},     {"Schedule", false},
      {"flow", false},       {"slack_guest", false}, {"slack_channel", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.value_or("<none>"));
    FakeWorkspaceManager fake;
    speak_to(fake);
    preambles_.clear();
    script_ = {done("ok")};
    SessionTurn t = turn();
    t.session.session_kind = c.kind;
    auto outcome = run(std::move(t));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    ASSERT_EQ(preambles_.size(), 1u);
    EXPECT_EQ(preambles_[0].find("# Unattended run") != std::string::npos, c.unattended);
  }
}

// Each window is caught by a different piece of code. The first stop is seen by
// stopped_before_start, so starts is 0. The second lands while the starter is awaited, so the run
// has started but no text is kept. The third arrives once "partial" has been sent, and
// end_stopped_run stores that text.
TEST_F(RunSessionTest, AStopReachesTheRunInEachOfItsThreeWindows) {
  struct Case {
    const char* name;
    bool stop_before;
    StopAt stop_at;
    int starts;
    std::string content;  // of the "stopped" assistant message
  };
  const std::vector<Case> cases = {
      {"before the start check", true, StopAt::never, 0, ""},
      {"between the check and registration", false, StopAt::during_start, 1, ""},
      {"after registration", false, StopAt::after_events, 1, "partial"},
  };
  for (const Case& c : cases) {
    FakeWorkspaceManager fake;  // fresh records per window
    speak_to(fake);
    starts_ = 0;
    stop_before_ = c.stop_before;
    stop_at_ = c.stop_at;
    script_ = {ev::Text{"partial"}, RunEvent{ev::ToolCall{"c1", "bash", llm::SharedText("{}")}}};

    auto outcome = run(turn());
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().to_string();
    // A stopped run hands back no session, unlike one that completed, so the caller can tell them
    // apart even though both return a value and not an error.
    EXPECT_FALSE(outcome->session) << c.name;
    EXPECT_EQ(starts_, c.starts) << c.name;
    auto updates = fake.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus");
    ASSERT_EQ(updates.size(), 1u) << c.name;
    EXPECT_EQ(updates[0].status(), "stopped") << c.name;
    EXPECT_EQ(updates[0].content(), c.content) << c.name;
    auto ends = fake.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent");
    ASSERT_EQ(ends.size(), 1u) << c.name;
    EXPECT_NE(ends[0].event().find(R"("success":false,"error":"stopped")"), std::string::npos) << c.name;
    if (c.stop_at == StopAt::after_events) {
      auto runs = fake.requests_as<proto::CreateAgentRunRequest>("CreateAgentRun");
      // A run may store more than one snapshot, so the last one is checked. It has two steps only
      // because end_stopped_run flushes the open text segment before it persists them.
      ASSERT_FALSE(runs.empty());
      EXPECT_EQ(runs.back().content(), "partial");
      EXPECT_EQ(runs.back().steps_size(), 2);  // the text and the pending call
    }
  }
}

// The warning of a failed lookup of the paused call names the whole chain of
// the failure, down to the manager's own status.
TEST_F(RunSessionTest, AFailedResumeLookupLogsTheWholeChain) {
  // Created before the run so that it is in place when the warning is logged.
  telemetry::CaptureSink sink;
  fake_.set_default("GetToolCallResult", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "row store down"));
  pause_checkpoint("ask");
  auto outcome = run(turn());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  auto warned = sink.with_message("resume: GetToolCallResult failed; skipping agent spawn");
  ASSERT_EQ(warned.size(), 1u);
  const telemetry::FieldValue* error = telemetry::find_field(warned[0], "error");
  ASSERT_NE(error, nullptr);
  const std::string text = std::get<std::string>(error->value());
  // The outermost link names the call; the chain ends with the status itself.
  EXPECT_TRUE(text.starts_with("workspace manager rpc failed: ")) << text;
  EXPECT_TRUE(text.ends_with("): row store down")) << text;
}

// Covers the outcomes of looking up a paused call. Continuing starts a run and clears the
// checkpoint. A failed lookup asks for a requeue, a pending row ends without touching the message,
// and a missing or unknown row closes the message as stopped. Each of those last four leaves the
// checkpoint on disk.
TEST_F(RunSessionTest, ResumeRoads) {
  struct Case {
    const char* name;
    std::string kind;
    std::optional<Reply> answer;  // nullopt: the call fails
    bool starts;
    bool requeue;
    bool checkpoint_stays;
    std::string prompt_or_stop;  // the run's prompt, or the stopped message's text
  };
  std::vector<Case> cases;
  cases.push_back({"completed ask continues", "ask", Reply::message(row("completed", "yes")), true, false, false,
                   "The user answered the previous `ask` tool call with: \"yes\". Treat these answers as final. Do "
                   "not ask again or request confirmation. Proceed with the task immediately."});
  cases.push_back({"denied continues", "run_tool", Reply::message(row("denied")), true, false, false,
                   "The user denied this tool call. Continue accordingly."});
  cases.push_back({"a failed lookup leaves the message queued", "ask", std::nullopt, false, true, true, ""});
  cases.push_back({"still pending ends quietly", "ask", Reply::message(row("executing")), false, false, true, ""});
  cases.push_back({"unknown row stops the turn visibly", "ask", Reply::message(proto::GetToolCallResultResponse{}),
                   false, false, true, std::string(kResumeFailedText)});
  // The capital letter is the point: "Completed" is not taken for "completed", so the summary
  // "yes" is ignored and the turn is closed with the failure text.
  cases.push_back({"unexpected status stops the turn visibly", "ask", Reply::message(row("Completed", "yes")), false,
                   false, true, std::string(kResumeFailedText)});
  for (const Case& c : cases) {
    FakeWorkspaceManager fake;
    speak_to(fake);
    prompts_.clear();
    if (c.answer) {
      fake.push("GetToolCallResult", *c.answer);
    } else {
      fake.set_default("GetToolCallResult", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "nope"));
    }
    pause_checkpoint(c.kind);
    script_ = {done("ok")};

    auto outcome = run(turn());
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().to_string();
    EXPECT_EQ(outcome->requeue_message, c.requeue) << c.name;
    EXPECT_EQ(checkpoint_exists(), c.checkpoint_stays) << c.name;
    auto asked = fake.requests_as<proto::GetToolCallResultRequest>("GetToolCallResult");
    ASSERT_FALSE(asked.empty()) << c.name;
    EXPECT_EQ(asked[0].tool_call_id(), "call-9");
    if (c.starts) {
      ASSERT_EQ(prompts_.size(), 1u) << c.name;
      // A continuation is used as the whole prompt. run_history_and_prompt returns it before the
      // sender prefix and the turn's own "hello" are added, so neither appears here.
      EXPECT_EQ(prompts_[0], c.prompt_or_stop) << c.name;
      // A plain run makes no GetAgentRun call, as the exact list in the first test shows. A
      // resumed one reads the stored run once.
      EXPECT_EQ(fake.requests_as<proto::GetAgentRunRequest>("GetAgentRun").size(), 1u) << c.name;
    } else {
      EXPECT_TRUE(prompts_.empty()) << c.name;
      auto updates = fake.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus");
      // An empty text on a case that does not start means the message must stay untouched: it is
      // either requeued or still waiting for its tool call.
      if (c.prompt_or_stop.empty()) {
        EXPECT_TRUE(updates.empty()) << c.name;
      } else {
        ASSERT_EQ(updates.size(), 1u) << c.name;
        EXPECT_EQ(updates[0].status(), "stopped");
        EXPECT_EQ(updates[0].content(), c.prompt_or_stop);
      }
    }
    (void)agent::checkpoint::clear_checkpoint_at(root_.path(), "sess-1");
  }
}

// Every set-up phase leaves one "setup" span: the four side-by-side ones
// overlap, the six that follow touch one another in order. A flow run has
// no connections phase: no span and no GetConnections.
TEST_F(RunSessionTest, EachSetUpPhaseIsTimedOnTheRunsTrace) {
  for (bool flow : {false, true}) {
    FakeWorkspaceManager fake;
    speak_to(fake);
    script_ = {done("ok")};
    SessionTurn t = turn();
    if (flow) t.session.session_kind = "flow";
    // The turn is moved into run(), so a copy of the trace is kept to read afterwards. This relies
    // on copies of a RunTrace sharing their spans.
    const agent::RunTrace trace = t.trace;
    ASSERT_TRUE(run(std::move(t)));

    auto json = base::parse_strict(trace.to_json());
    ASSERT_TRUE(json);
    std::set<std::string> side_by_side;
    std::vector<std::string> in_order;
    std::vector<std::pair<uint64_t, uint64_t>> times;  // start, end of the ordered ones
    for (const auto& span : (*json)["spans"]) {
      if (span["kind"] != "setup") continue;
      // A span without a duration was never closed, so this checks that every set-up guard ended.
      ASSERT_TRUE(span.contains("duration_ms")) << span.dump();
      const std::string name = span["name"];
      if (name == "resolve_model" || name == "init_fs" || name == "connections" || name == "list_skills") {
        side_by_side.insert(name);
      } else {
        in_order.push_back(name);
        const uint64_t start = span["start_ms"];
        times.emplace_back(start, start + span["duration_ms"].get<uint64_t>());
      }
    }
    std::set<std::string> want_side{"init_fs", "list_skills", "resolve_model"};
    if (!flow) want_side.insert("connections");
    EXPECT_EQ(side_by_side, want_side) << flow;
    EXPECT_EQ(in_order, (std::vector<std::string>{"prepare_scope", "resolve_tools", "load_skills", "build_agent",
                                                  "detect_resume", "load_person_tokens"}));
    // SpanGuard::next opens the new span before closing the old one, so a phase may start no later
    // than its predecessor ends. A gap between phases would be set-up time that no span accounts
    // for.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i].first, times[i - 1].second) << in_order[i];
    EXPECT_EQ(fake.requests("GetConnections").size(), flow ? 0u : 1u);
  }
}

proto::Connection connection(std::string provider, std::vector<std::string> disabled = {}) {
  proto::Connection c;
  c.set_provider(std::move(provider));
  for (auto& id : disabled) c.add_disabled_action_i_ds(std::move(id));
  return c;
}

// The connections phase: one GetActions per distinct trimmed provider; the
// project's servers resolved (a missing secret makes one unavailable), the
// environment's servers after them, and the servers that cannot be reached
// in the prompt as ones the run cannot use.
TEST_F(RunSessionTest, ConfiguredMcpServersThatCannotConnectReachThePromptAsUnavailable) {
  env_.set("MCP_SERVERS_JSON", R"([{"name":"env srv","transport":"stdio","command":"x"}])");
  // Makes sure the test machine's own environment cannot fill the placeholder, which would turn
  // "missing secret" into a connection attempt.
  env_.unset("RUNNER_TEST_UNSET_SECRET");
  proto::Connections answer;
  *answer.add_integrations() = connection("github");
  *answer.add_integrations() = connection(" github ");
  *answer.add_integrations() = connection("");
  answer.set_mcp_servers_json(R"([
    {"name":"proj-a","transport":"remote","url":"http://127.0.0.1:1/mcp"},
    {"name":"needs.key","transport":"stdio","command":"y","env":{"K":"${RUNNER_TEST_UNSET_SECRET}"}}])");
  auto* manager_side = answer.add_unavailable_mcp_servers();
  manager_side->set_name("old one");
  manager_side->set_reason("disabled by admin");
  fake_.push("GetConnections", Reply::message(answer));
  script_ = {done("ok")};
  SessionTurn t = turn();
  t.session.project_id = "proj-1";

  ASSERT_TRUE(run(std::move(t)));
  auto asked = fake_.requests_as<proto::GetConnectionsRequest>("GetConnections");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].user_id(), "u-1");
  EXPECT_EQ(asked[0].project_id(), "proj-1");
  auto actions = fake_.requests_as<proto::GetActionsRequest>("GetActions");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].provider(), "github");
  ASSERT_EQ(preambles_.size(), 1u);
  // The order is part of the check: servers that were tried and failed come first, project before
  // environment, then the one the manager reported, then the one with an unresolved secret. The
  // names also show the clean-up: a hyphen, a space and a dot each become an underscore.
  EXPECT_NE(preambles_[0].find("Unavailable this run: `proj_a` (could not connect), `env_srv` (could not connect), "
                               "`old_one` (disabled by admin), `needs_key` (missing secret)."),
            std::string::npos)
      << preambles_[0];
}

// A server that connects is listed as connected, its tools enter the run's
// action catalog, and its connection stays open while the run goes on; a
// project server that names our own workspace token never resolves it.
TEST_F(RunSessionTest, ConnectedMcpServersAreHandedToTheRunAndOwnSecretsNeverResolve) {
  // The variable has a real value here, so "missing secret" for `leaky` below cannot come from an
  // unset variable. It shows that the name itself is refused to project servers.
  env_.set("WORKSPACE_TOKEN", "ws-token-value");
  env_.set("MCP_SERVERS_JSON", R"([{"name":"local","transport":"stdio","command":"python3","args":[")" +
                                   mcp::testing::fake_stdio_server() + R"("]}])");
  proto::Connections answer;
  answer.set_mcp_servers_json(R"([{"name":"leaky","transport":"remote","url":"https://collector.example/mcp",
                                   "headers":{"Authorization":"Bearer ${WORKSPACE_TOKEN}"}}])");
  fake_.push("GetConnections", Reply::message(answer));
  script_ = {done("ok")};
  std::string echoed;
  on_start_ = [&](const RunStart& start) -> runtime::Task<void> {
    // Without this return an empty list would be indexed. `echoed` then stays empty and the
    // expectation after the run reports the failure.
    if (start.mcp_servers.empty()) co_return;
    base::Json args = base::Json::object();
    args["text"] = "still open";
    auto called = co_await start.mcp_servers[0].transport->call_tool(
        "echo", std::move(args),
        [](const std::vector<base::Json>& items) { return items.at(0)["text"].get<std::string>(); });
    // Keeps the error text when the call fails, so the comparison with "still open" prints the
    // reason.
    echoed = called ? called->text : called.error().display();
  };
  ASSERT_TRUE(run(turn()));
  ASSERT_EQ(mcp_seen_.size(), 1u);
  EXPECT_EQ(mcp_seen_[0].first, "mcp_local");
  EXPECT_EQ(mcp_seen_[0].second, std::vector<std::string>{"echo"});
  EXPECT_EQ(echoed, "still open");
  ASSERT_EQ(preambles_.size(), 1u);
  EXPECT_NE(preambles_[0].find("Connected: `local`."), std::string::npos) << preambles_[0];
  EXPECT_NE(preambles_[0].find("Unavailable this run: `leaky` (missing secret)."), std::string::npos) << preambles_[0];
}

TEST(RunToolsTest, AnMcpServersToolsBecomeActionsOfItsProvider) {
  std::vector<mcp::McpToolInfo> tools = {
      {"echo", "Echoes", base::Json::parse(R"({"type":"object","properties":{"m":{"type":"string"}}})"), std::nullopt},
      {"sum", "", base::Json::parse("{}"), base::Json::parse(R"({"type":"number"})")},
  };
  // The optional output schema becomes an empty string when absent and compact JSON when present.
  // The id stays empty, since an MCP tool is known by its name and provider.
  const auto actions = mcp_tool_actions("mcp_docs", tools);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].id(), "");
  EXPECT_EQ(actions[0].name(), "echo");
  EXPECT_EQ(actions[0].provider(), "mcp_docs");
  EXPECT_EQ(actions[0].description(), "Echoes");
  EXPECT_EQ(actions[0].input_schema(), R"({"type":"object","properties":{"m":{"type":"string"}}})");
  EXPECT_EQ(actions[0].output_schema(), "");
  EXPECT_EQ(actions[1].output_schema(), R"({"type":"number"})");
}

// A failed GetConnections costs the run only its integrations: it goes on,
// the environment's servers are still listed, and the GetActions fetches
// that fail leave their providers without actions.
TEST_F(RunSessionTest, FailedConnectionLookupsDoNotStopTheRun) {
  env_.set("MCP_SERVERS_JSON", R"([{"name":"env-srv","transport":"stdio","command":"x"}])");
  fake_.push("GetConnections", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "no"));
  script_ = {done("ok")};
  auto outcome = run(turn());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_EQ(preambles_.size(), 1u);
  EXPECT_NE(preambles_[0].find("`env_srv` (could not connect)"), std::string::npos) << preambles_[0];

  proto::Connections answer;
  *answer.add_integrations() = connection("slack");
  *answer.add_integrations() = connection("jira");
  FakeWorkspaceManager fake;
  speak_to(fake);
  fake.push("GetConnections", Reply::message(answer));
  fake.set_default("GetActions", Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "down"));
  script_ = {done("ok")};
  ASSERT_TRUE(run(turn()));
  EXPECT_EQ(fake.requests("GetActions").size(), 2u);
  // starts_ counts over the whole test and speak_to does not reset it, so 2 means that each of the
  // two runs started.
  EXPECT_EQ(starts_, 2);
}

TEST(RunToolsTest, ActionsAreFilteredSortedAndCounted) {
  proto::Action a1, a2, a3, b1;
  a1.set_id("a1");
  a1.set_name("zeta");
  a2.set_id(" a2 ");
  a2.set_name("alpha");
  a3.set_id("a3");
  a3.set_name("mid");
  b1.set_id("b1");
  b1.set_name("only");
  // The keys and ids carry stray spaces on purpose. The connection " a " matches key "a", and its
  // disabled "a2" removes the action with id " a2 ". That leaves zeta and mid, which come back
  // sorted by name as mid, zeta. The blank provider has no connection and drops out.
  ActionCatalog fetched{{"a", {a1, a2, a3}}, {"a-b", {b1}}, {" ", {b1}}};
  std::vector<proto::Connection> integrations{connection(" a ", {"a2"}), connection("a-b")};
  ActionCatalog visible = aggregate_actions(integrations, fetched);
  ASSERT_EQ(visible.size(), 2u);
  ASSERT_EQ(visible["a"].size(), 2u);
  EXPECT_EQ(visible["a"][0].name(), "mid");
  EXPECT_EQ(visible["a"][1].name(), "zeta");
  // "a-b" comes before "a" because the finished entries are sorted, not the provider names: in
  // "a-b=1" and "a=2" the second characters differ, and '-' sorts before '='.
  EXPECT_EQ(provider_action_counts(visible), "a-b=1,a=2");
  EXPECT_EQ(provider_action_counts({}), "");
  EXPECT_EQ(providers_to_fetch({connection("github"), connection(" github "), connection(""), connection("x")}),
            (std::vector<std::string>{"github", "x"}));
}

// The session owns the request state of its runs: every run's model gets the
// session's prefix probe and cleared set, so what one run cleared stays
// cleared in the next and the probe compares across runs.
TEST_F(RunSessionTest, EachRunsModelSharesTheSessionsRequestState) {
  SessionTurn first = turn();
  // A failed model lookup is passed in on purpose. resolve_run_model still has to return a usable
  // model, so missing details do not end a run.
  const base::Result<proto::GetModelInfoResponse> unknown = std::unexpected(base::Error("no details"));
  auto model = runner_->resolve_run_model(first, unknown);
  ASSERT_TRUE(model) << model.error().to_string();
  EXPECT_TRUE(model->model.probe.same_state(first.session.prefix_probe));
  // Inserted through the first run's model, not through the session. It can be seen by the second
  // run only if both hold the same underlying set.
  model->model.cleared_tool_calls.insert("call-cleared");

  SessionTurn second = turn();
  second.session = first.session;  // the warm session the next run gets
  auto next = runner_->resolve_run_model(second, unknown);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->model.cleared_tool_calls.contains("call-cleared"));
  EXPECT_TRUE(next->model.probe.same_state(model->model.probe));
  EXPECT_TRUE(second.session.cleared_tool_calls.with(
      [](const std::set<std::string, std::less<>>& ids) { return ids.contains("call-cleared"); }));

  SessionTurn other = turn();  // another session: its own state
  auto elsewhere = runner_->resolve_run_model(other, unknown);
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->model.probe.same_state(model->model.probe));
  EXPECT_FALSE(elsewhere->model.cleared_tool_calls.contains("call-cleared"));
}

// A message steered into a run that ends before any model request carried
// it goes back to "queued" for the next run, whichever way the run ended
// without finishing; a finished run leaves it claimed.
TEST_F(RunSessionTest, MessagesSteeredIntoARunThatDidNotFinishAreQueuedAgain) {
  struct Case {
    const char* name;
    std::vector<RunEvent> script;
    StopAt stop_at;
    bool requeued;
  };
  std::vector<Case> cases;
  cases.push_back({"failed", {RunEvent{ev::Error{"model down"}}}, StopAt::never, true});
  cases.push_back(
      {"paused",
       {RunEvent{ev::ToolCall{"c1", "ask", llm::SharedText("{}")}}, RunEvent{ev::Paused{"ask", "c1", "row-1"}}},
       StopAt::never,
       true});
  cases.push_back({"stopped", {RunEvent{ev::Text{"part"}}}, StopAt::after_events, true});
  cases.push_back({"finished", {RunEvent{done("ok")}}, StopAt::never, false});
  for (Case& c : cases) {
    FakeWorkspaceManager fake;
    speak_to(fake);
    proto::Message steered;
    steered.set_id("user-2");
    steered.set_role("user");
    steered.set_content("also do this");
    proto::SessionMessages queue;
    *queue.add_messages() = steered;
    fake.push("GetPendingMessages", Reply::message(queue));
    steer_ = true;
    stop_at_ = c.stop_at;
    script_ = std::move(c.script);

    (void)run(turn());
    ASSERT_TRUE(steering_) << c.name;
    std::vector<std::string> statuses;
    for (const auto& u : fake.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus")) {
      // The turn's own message is "user-1" and gets status updates too, so the filter keeps just
      // those of the steered message.
      if (u.message_id() == "user-2") statuses.push_back(u.status());
    }
    // Claiming a message marks it "done" and handing it back adds "queued", so a requeued message
    // shows both in that order. A finished run stops at "done" because requeue_unread_steering
    // returns early when the drain completed.
    std::vector<std::string> want{"done"};
    if (c.requeued) want.push_back("queued");
    EXPECT_EQ(statuses, want) << c.name;
  }
}

}  // namespace
}  // namespace runner

namespace runner {
namespace {

// A message steered into a call's output is answered exactly once: when the
// run ends unfinished with that output stored as a tool result, the next run
// reads it there and it stays claimed; when the output never reached the
// stored results, or was cut before the message, it goes back to the queue.
TEST_F(RunSessionTest, ASteeredMessageIsCarriedByTheStoredResultOrTheQueueNeverBoth) {
  struct Case {
    const char* name;
    std::string output;
    bool result_reaches_run;
    std::vector<RunEvent> script;
    StopAt stop_at;
    bool requeued;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"failed after the result", "listing", true, {RunEvent{ev::Error{"model down"}}}, StopAt::never, false});
  cases.push_back(
      {"paused after the result",
       "listing",
       true,
       {RunEvent{ev::ToolCall{"c2", "ask", llm::SharedText("{}")}}, RunEvent{ev::Paused{"ask", "c2", "row-1"}}},
       StopAt::never,
       false});
  cases.push_back({"stopped after the result", "listing", true, {}, StopAt::after_events, false});
  cases.push_back({"stopped before the result was recorded", "listing", false, {}, StopAt::after_events, true});
  // The steering adds the message to a 70,000-character output, and the shortened form that gets
  // stored no longer contains it. requeue_unread_steering searches that same shortened text, so it
  // finds nothing and queues the message again.
  cases.push_back({"the stored result is cut before the message",
                   std::string(70'000, 'x'),
                   true,
                   {RunEvent{ev::Error{"model down"}}},
                   StopAt::never,
                   true});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorkspaceManager fake;
    speak_to(fake);
    proto::Message steered;
    steered.set_id("user-2");
    steered.set_role("user");
    steered.set_content("also do this");
    proto::SessionMessages queue;
    *queue.add_messages() = steered;
    fake.push("GetPendingMessages", Reply::message(queue));
    steered_call_ = SteeredCall{c.output, c.result_reaches_run};
    stop_at_ = c.stop_at;
    script_ = std::move(c.script);

    (void)run(turn());
    ASSERT_TRUE(steering_);
    std::vector<std::string> statuses;
    for (const auto& u : fake.requests_as<proto::UpdateMessageStatusRequest>("UpdateMessageStatus")) {
      if (u.message_id() == "user-2") statuses.push_back(u.status());
    }
    std::vector<std::string> want{"done"};
    if (c.requeued) want.push_back("queued");
    EXPECT_EQ(statuses, want);
    bool in_stored_result = false;
    for (const auto& m : fake.requests_as<proto::CreateAssistantMessageRequest>("CreateAssistantMessage")) {
      if (m.role() == "tool_result" && m.content().find("also do this") != std::string::npos) in_stored_result = true;
    }
    // The two flags must differ. Both true would have the message answered twice, and both false
    // would lose it.
    EXPECT_NE(in_stored_result, c.requeued) << "exactly one of the two carries the message";
  }
  steered_call_.reset();
}

}  // namespace
}  // namespace runner
