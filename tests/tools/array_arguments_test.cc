// The array form of tool arguments on the road a run takes: the model streams
// one tool call (its arguments split across chunks) from the scripted
// chat-completions server, the agent loop hands it to the gated tool, and
// the tool talks to the test manager. For each tool the object form and the
// array of the same values in declaration order must come to the same
// outcome: the same text, the same error flag, the same requests sent.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/tools/canvas/canvas.h"
#include "agent/tools/desktop/chrome.h"
#include "agent/tools/frame/gate.h"
#include "agent/tools/integrations/connectors.h"
#include "agent/tools/integrations/run_tool.h"
#include "agent/tools/integrations/tool_search.h"
#include "agent/tools/integrations/trigger_schema.h"
#include "config/test_env.h"
#include "llm/agent_run.h"
#include "llm/chat_model.h"
#include "llm/litellm.h"
#include "runtime/testing.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/recording_checkpoints.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_dir.h"

namespace agent::tools {
namespace {

namespace chunks = test_support::model_chunks;
using test_support::ModelReply;
using test_support::Reply;

// What one call came to, as the model and the manager saw it.
struct Outcome {
  std::string text;
  bool error = false;
  // "Method bytes" of every request the call sent, events left out.
  std::vector<std::string> sent;
  // Compares the text, the flag and the requests in order with their bytes, so two forms that call
  // the same methods with different payloads are not equal.
  bool operator==(const Outcome&) const = default;
};

// Lets gtest print an Outcome when a comparison fails. It gives the number of requests, not their
// bytes.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << (o.error ? "error: " : "text: ") << o.text << " (" << o.sent.size() << " requests)";
}

// A JSON array text of `size` values, null but for `given` (position to
// JSON text).
std::string positions(size_t size, const std::map<size_t, std::string>& given) {
  // The values go in as they are, so a string must bring its own quotes: size 3 with position 1
  // given as "x" in quotes yields [null,"x",null]. A position at or past `size` is never looked up
  // and drops out silently.
  std::string out = "[";
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) out += ",";
    auto it = given.find(i);
    out += it == given.end() ? "null" : it->second;
  }
  return out + "]";
}

// One provider with one action. The tool_search cases select or search for this action and the
// run_tool case that succeeds runs it, so renaming it here means changing those rows too.
integrations::ActionCatalog catalog() {
  proto::Action send;
  send.set_provider("slack");
  send.set_name("send_message");
  send.set_description("Send a message to a channel.");
  send.set_input_schema(R"({"type":"object","properties":{"channel":{"type":"string"}},"required":["channel"]})");
  integrations::ActionCatalog out;
  out["slack"] = {send};
  return out;
}

// Holds both ends a tool call runs between: the scripted model server that asks for the call and
// the fake manager that answers the tool's requests. One fixture serves the whole table, so the
// manager's recorded requests pile up from run to run, and run() has to pick out its own.
class ArrayArguments : public ::testing::Test {
 protected:
  ArrayArguments() {
    env_.set("SECURE", "0");
    client_.emplace(test_support::fake_manager_client(manager_));
    auto http = llm::litellm_http_client("agent", model_.base_url());
    // EXPECT, since gtest's ASSERT macros return from the function and cannot be used in a
    // constructor. The test body still runs after this failure, hence the check before `*http` is
    // read.
    EXPECT_TRUE(http.has_value());
    if (http) model_client_ = llm::chat_model(llm::OpenAiClient{"sk-test", model_.base_url(), *http}, "gpt-test");
    answer_every_rpc();
  }

  // Sets standing answers, not queued ones, because a row with an object form calls its tool twice
  // and both calls must meet the same manager. Several values come back in the table's expected
  // texts: "3 tabs open", "answered: Done" and "sent".
  void answer_every_rpc() {
    manager_.set_default("ListCanvases", Reply::message(proto::CanvasList()));
    // The canvas "get" row depends on this status. The model sees the tool's own wording there,
    // not "no such canvas".
    manager_.set_default("GetCanvas", Reply::status(grpc::StatusCode::NOT_FOUND, "no such canvas"));
    proto::RequestClientToolResult requested;
    requested.set_status("paused");
    requested.set_tool_call_id("tc-1");
    manager_.set_default("RequestClientTool", Reply::message(requested));
    proto::WaitForToolCallDecisionResponse decided;
    decided.set_status("completed");
    decided.set_result_summary("3 tabs open");
    manager_.set_default("WaitForToolCallDecision", Reply::message(decided));
    // The id "new-issue" is what the get_trigger_schema row asks for and sees as `name`, while the
    // name "New issue" shows up as `label`. The fields left unset here appear in the expected JSON
    // as empty strings and empty objects.
    proto::Triggers triggers;
    proto::Trigger* trigger = triggers.add_triggers();
    trigger->set_provider("github");
    trigger->set_id("new-issue");
    trigger->set_name("New issue");
    manager_.set_default("GetTriggers", Reply::message(triggers));
    proto::SearchConnectorsResult found;
    proto::ConnectorMatch* match = found.add_connectors();
    match->set_id("integration:slack");
    match->set_name("Slack");
    manager_.set_default("SearchConnectors", Reply::message(found));
    proto::AskUserResult answered;
    answered.set_status("completed");
    answered.set_message("Done");
    manager_.set_default("AskUser", Reply::message(answered));
    proto::RunActionResult ran;
    ran.set_status("completed");
    ran.set_result("sent");
    manager_.set_default("RunAction", Reply::message(ran));
  }

  // Builds a new tool for each run, so the object form does not meet a tool object already used by
  // the array form. A name that matches none of the branches falls through to run_tool, so a new
  // tool needs a branch of its own.
  std::shared_ptr<AgentTool> tool(const std::string& name) {
    const auto shared_catalog = std::make_shared<const integrations::ActionCatalog>(catalog());
    const CardRun card{*client_, RunIds{"sess-1", "am-1", "um-1"}, checkpoints_};
    if (name == "canvas") {
      return std::make_shared<canvas::CanvasTool>(
          canvas::CanvasContext{root_.path(), *client_, "user-1", std::string("proj-1"), "sess-1"});
    }
    if (name == "chrome") return std::make_shared<desktop::ChromeTool>(*client_, "sess-1", "am-1", MediaPort{});
    if (name == "get_trigger_schema") {
      return std::make_shared<integrations::GetTriggerSchemaTool>(*client_, std::vector<std::string>{"github"});
    }
    if (name == "tool_search") return std::make_shared<integrations::ToolSearchTool>(shared_catalog);
    if (name == "search_connectors") {
      return std::make_shared<integrations::SearchConnectorsTool>(
          *client_, "user-1", "proj-1",
          std::make_shared<const integrations::ConnectorRunState>(shared_catalog.get(), std::vector<std::string>{},
                                                                  std::vector<std::string>{}));
    }
    if (name == "suggest_connectors") {
      return std::make_shared<integrations::SuggestConnectorsTool>(card, integrations::kMaxSuggestions);
    }
    // Slack is the one connected provider, which is why the run_tool row for github ends with
    // "Connected providers: slack."
    proto::Connection connection;
    connection.set_provider("slack");
    connection.set_connection_id("C1");
    return std::make_shared<integrations::RunTool>(
        integrations::RunToolContext{card, {connection}, shared_catalog, {}, {}});
  }

  // One model turn calling `name` with `arguments`, then the answer; the
  // call's result as the loop handed it back.
  Outcome run(const std::string& name, const std::string& arguments) {
    // Cuts the arguments at the middle byte, wherever that falls, so neither fragment need be
    // valid JSON: "[5]" has length 3 and is sent as "[" and "5]". The second fragment carries no
    // id or name and belongs to the call by its index 0.
    const size_t half = arguments.size() / 2;
    model_.push(ModelReply::stream()
                    .event(chunks::tool_call(0, "call_1", name, arguments.substr(0, half)))
                    .event(chunks::tool_call(0, "", "", arguments.substr(half)))
                    .event(chunks::finish("tool_calls"))
                    .done());
    // The loop asks the model again once it has the tool's result. Both replies are queued before
    // the run starts, since a request that finds the queue empty gets a 500.
    model_.push(ModelReply::stream().event(chunks::text("ok")).event(chunks::finish("stop")).done());
    llm::AgentSpec spec;
    spec.model = model_client_;
    spec.tools = {gated(tool(name), ToolGate())};
    // Marks where this run's requests begin in the manager's record, which still holds those of
    // earlier runs.
    const size_t before = manager_.requests().size();
    std::optional<Outcome> outcome;
    runtime::testing::run([&]() -> runtime::Task<void> {
      llm::AgentRun agent(spec, llm::user_text("go"), {});
      // Keeps going to the end of the run instead of stopping at the tool's result, so the second
      // queued reply is consumed and not left for the next run. A RunError fails the test with its
      // message.
      while (auto item = co_await agent.next()) {
        if (auto* result = std::get_if<llm::RunToolResult>(&*item)) {
          outcome = Outcome{result->output.joined_text(), result->output.is_error, {}};
        } else if (auto* failed = std::get_if<llm::RunError>(&*item)) {
          ADD_FAILURE() << failed->message;
        }
      }
    });
    // Cannot pass for a real result: rows with an expected text differ from this one, and the rows
    // that leave the text empty expect no error.
    if (!outcome) return Outcome{"no tool result", true, {}};
    const std::vector<test_support::RecordedRequest> all = manager_.requests();
    for (size_t i = before; i < all.size(); ++i) {
      // Agent events are left out, so the `methods` column lists just the requests that make up
      // the tool's work.
      if (all[i].method != "PublishAgentEvent") outcome->sent.push_back(all[i].method + " " + all[i].body);
    }
    return *outcome;
  }

  // Members are destroyed in reverse order, so the clients below go before the two servers they
  // talk to, and the environment is restored after those.
  config::test::ScopedEnv env_;
  test_support::TempDir root_;
  test_support::FakeWorkspaceManager manager_;
  test_support::ScriptedModelServer model_;
  // Optional because it is filled in the constructor's body, from `manager_`.
  std::optional<manager::WorkspaceManagerClient> client_;
  std::shared_ptr<llm::CompletionModel> model_client_;
  std::shared_ptr<test_support::RecordingCheckpoints> checkpoints_ =
      std::make_shared<test_support::RecordingCheckpoints>();
};

TEST_F(ArrayArguments, EachToolReadsBothFormsAlike) {
  struct Case {
    std::string tool;
    std::string object;  // empty: the array alone (a form only arrays have)
    std::string array;
    // Left empty, the text is not checked against the table, as in two tool_search rows; the two
    // forms are still compared with each other.
    std::string text;  // what the model sees
    bool error = false;
    // Left out, it means that no request may be sent, so a row with a parse error also proves that
    // the call stopped before it reached the manager.
    std::vector<std::string> methods;  // the requests sent, by method
  };
  const std::string parse = "failed to parse tool arguments: ";
  // The tools differ in how long an array must be. Canvas wants exactly 16 values, so 1 and 17
  // both fail, and positions() fills the gaps with null. The others accept a shorter array and
  // treat the missing tail as absent: chrome takes 2 of its 3 values, while "[]" for
  // get_trigger_schema reports the missing `triggers`. Too many values fail, as with 6 for
  // run_tool's 5. The base_version 2147483648 is one more than the largest signed 32-bit integer.
  const std::vector<Case> cases = {
      {"canvas", R"({"action":"list"})", positions(16, {{0, R"("list")"}}), "no canvases", false, {"ListCanvases"}},
      {"canvas",
       R"({"action":"get","canvas_id":"cv-1"})",
       positions(16, {{0, R"("get")"}, {1, R"("cv-1")"}}),
       "This canvas was not found or is not available to you.",
       true,
       {"GetCanvas"}},
      {"canvas", R"({"action":"create","delete_files":["a.tsx"]})",
       positions(16, {{0, R"("create")"}, {7, R"(["a.tsx"])"}}),
       "pass source_dir only. Write each file under .nivra/scratch/canvas/<draft>/ and do not send files or "
       "delete_files.",
       true},
      {"canvas", R"({"action":"get","base_version":2147483648})", positions(16, {{0, R"("get")"}, {12, "2147483648"}}),
       parse + "invalid value: integer `2147483648`, expected a 32-bit integer for `base_version`", true},
      {"canvas", R"({"action":"get","visibility":1})", positions(16, {{0, R"("get")"}, {11, "1"}}),
       parse + "invalid type: integer `1`, expected a string for `visibility`", true},
      {"canvas", "", R"(["list"])", parse + "invalid length 1, expected 16 elements", true},
      {"canvas", "", positions(17, {{0, R"("list")"}}), parse + "invalid length 17, expected 16 elements", true},

      {"chrome",
       R"({"action":"list_tabs","args":{"windowId":2}})",
       R"(["list_tabs",null,{"windowId":2}])",
       "3 tabs open",
       false,
       {"RequestClientTool", "WaitForToolCallDecision"}},
      {"chrome",
       R"({"actions":[["keyboard",{"key":"Enter"}]]})",
       R"([null,[["keyboard",{"key":"Enter"}]]])",
       "3 tabs open",
       false,
       {"RequestClientTool", "WaitForToolCallDecision"}},
      {"chrome", R"({"action":"list_tabs","actions":[]})", R"(["list_tabs",[]])",
       "chrome: provide either `action` or `actions`, not both", true},
      {"chrome", R"({"actions":[[]]})", R"([null,[[]]])",
       parse + "invalid length 0, expected struct ChromeStackStepArgs with 2 elements", true},
      {"chrome", R"({"action":5})", "[5]", parse + "invalid type: integer `5`, expected a string for `action`", true},
      {"chrome", "", R"(["list_tabs",null,{},1])", parse + "invalid length 4, expected 3 elements", true},

      {"get_trigger_schema",
       R"({"triggers":[{"provider":"github","name":"new-issue"}]})",
       R"([[["github","new-issue"]]])",
       "[\n  {\n    \"provider\": \"github\",\n    \"name\": \"new-issue\",\n    \"label\": \"New issue\",\n    "
       "\"description\": \"\",\n    \"delivery\": \"\",\n    \"input_schema\": {},\n    \"output_schema\": {}\n  }\n]",
       false,
       {"GetTriggers"}},
      {"get_trigger_schema", R"({"triggers":[{"provider":"github"}]})", R"([[["github"]]])",
       parse + "missing field `name` in `triggers[0]`", true},
      {"get_trigger_schema", R"({"triggers":[]})", "[[]]", "triggers must be a non-empty array", true},
      {"get_trigger_schema", "{}", "[]", parse + "missing field `triggers`", true},

      {"tool_search", R"({"select":[{"provider":"slack","name":"send_message"}]})", R"([[["slack","send_message"]]])",
       "", false},
      {"tool_search", R"({"query":"send","provider":"slack"})", R"([[],"send","slack"])", "", false},
      {"tool_search", R"({"provider":5})", "[[],null,5]",
       parse + "invalid type: integer `5`, expected a string for `provider`", true},
      {"tool_search", "{}", "[]", "pass `select` (exact actions) or `query` (keywords)", true},

      {"search_connectors",
       R"({"keywords":["slack"]})",
       R"([["slack"]])",
       R"([{"id":"integration:slack","name":"Slack","description":"","status":"connected"}])",
       false,
       {"SearchConnectors"}},
      {"search_connectors", R"({"keywords":"slack"})", R"(["slack"])",
       parse + "invalid type: string \"slack\", expected a sequence for `keywords`", true},

      {"suggest_connectors",
       R"({"ids":["integration:slack"],"reason":"To post it."})",
       R"([["integration:slack"],"To post it."])",
       "answered: Done",
       false,
       {"AskUser"}},
      {"suggest_connectors", R"({"ids":["slack"],"reason":"r"})", R"([["slack"],"r"])",
       "unknown connector id \"slack\": use an id from search_connectors", true},
      {"suggest_connectors", R"({"ids":["integration:slack"]})", R"([["integration:slack"]])",
       parse + "missing field `reason`", true},

      {"run_tool",
       R"({"provider":"slack","name":"send_message","connection_id":"C1","input":{"channel":"c"},)"
       R"("needs_approval":false})",
       R"(["slack","send_message","C1",{"channel":"c"},false])",
       "sent",
       false,
       {"RunAction"}},
      {"run_tool", R"({"provider":"github","name":"x"})", R"(["github","x"])",
       "provider `github` is not connected. Connected providers: slack.", true},
      // Leniently read: a value of another type is absent in both forms.
      {"run_tool", R"({"provider":3,"name":"x"})", R"([3,"x"])", "provider and name are required", true},
      {"run_tool", "", R"(["slack","send_message","C1",{},true,1])", parse + "invalid length 6, expected 5 elements",
       true},
  };
  for (const Case& c : cases) {
    // Names the tool and the array in each failure below, since every row shares the same checks.
    SCOPED_TRACE(c.tool + " " + c.array);
    const Outcome by_array = run(c.tool, c.array);
    if (!c.text.empty()) {
      EXPECT_EQ(by_array.text, c.text);
    }
    EXPECT_EQ(by_array.error, c.error) << by_array.text;
    std::vector<std::string> methods;
    // Each entry is the method, a space and the body, so cutting at the first space leaves the
    // method whatever the body holds.
    for (const std::string& sent : by_array.sent) methods.push_back(sent.substr(0, sent.find(' ')));
    EXPECT_EQ(methods, c.methods);
    if (!c.object.empty()) {
      // Runs the tool a second time with the object form and compares whole outcomes, request
      // bytes included. The checks above have tied the array's outcome to the table, so equality
      // here ties the object's to it as well. Rows with an empty `object` skip this, as no object
      // could have a wrong number of elements.
      EXPECT_EQ(by_array, run(c.tool, c.object)) << c.object;
    }
  }
}

}  // namespace
}  // namespace agent::tools
