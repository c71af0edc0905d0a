// The connector tools: the run's connector state and the search rendering,
// the suggestion checks, the golden descriptions and schemas, and both calls
// against the test manager (the search as sent, the card and its pause).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/tools/frame/paused_event.h"
#include "agent/tools/integrations/connectors.h"
#include "base/json.h"
#include "base/utf8.h"
#include "config/test_env.h"
#include "runtime/testing.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/recording_checkpoints.h"

namespace agent::tools::integrations {
namespace {

using test_support::Reply;

// Name and description are derived from the id, so the expected JSON in the tests can be written
// out by hand and a mixed-up field shows at once.
proto::ConnectorMatch match(std::string id, bool off_in_project = false) {
  proto::ConnectorMatch m;
  m.set_id(id);
  m.set_name("N " + id);
  m.set_description("D " + id);
  m.set_off_in_project(off_in_project);
  return m;
}

// Holds the awkward cases on purpose: "both" is listed as connected and as unavailable, and the
// catalog key "mcp_files" looks like a server name beside the real server "files".
ConnectorRunState sample_state() {
  ActionCatalog catalog;
  catalog["slack"] = {};
  catalog["mcp_files"] = {};
  return ConnectorRunState(&catalog, {"files", "both"}, {"broken", "both"});
}

TEST(Connectors, StatusOfAMatch) {
  const ConnectorRunState state = sample_state();
  struct Case {
    proto::ConnectorMatch match;
    std::string_view status;
  };
  // The rows follow the precedence in ConnectorRunState::status. Slack stays connected even when
  // flagged off, "mcp:both" counts as connected although it is also in the reconnect set, and
  // "mcp:broken" needs a reconnect despite its flag. "integration:broken" is unknown because
  // unavailable names are stored under the mcp prefix only. The id with a leading space shows that
  // lookups do not trim, unlike validate_suggestion.
  const Case cases[] = {
      {match("integration:slack"), "connected"},
      {match("integration:slack", true), "connected"},
      {match("mcp:files"), "connected"},
      {match("mcp:both"), "connected"},
      {match("mcp:broken", true), "needs_reconnect"},
      {match("integration:broken"), "not_connected"},
      {match("integration:gmail", true), "off_in_project"},
      {match("integration:gmail"), "not_connected"},
      {match(" integration:slack"), "not_connected"},
      {match("integration:mcp_files"), "connected"},
  };
  for (const Case& c : cases) EXPECT_EQ(state.status(c.match), c.status) << c.match.id();
  // With a null catalog and empty lists nothing is known, so even "integration:slack" falls
  // through to the last status.
  const ConnectorRunState without_catalog(nullptr, {}, {});
  EXPECT_EQ(without_catalog.status(match("integration:slack")), "not_connected");
}

TEST(Connectors, RenderingPutsSwitchedOffMatchesLast) {
  const ConnectorRunState state = sample_state();
  EXPECT_EQ(render_matches({}, state), "No matching integrations or MCP servers.");
  // The flagged matches b and d are mixed in with a and slack. The expected order a, slack, b, d
  // shows that both groups keep their own order, which an unstable partition would not guarantee.
  const std::vector<proto::ConnectorMatch> matches = {match("integration:a"), match("integration:b", true),
                                                      match("integration:slack"), match("integration:d", true)};
  EXPECT_EQ(
      render_matches(matches, state),
      R"([{"id":"integration:a","name":"N integration:a","description":"D integration:a","status":"not_connected"},)"
      R"({"id":"integration:slack","name":"N integration:slack","description":"D integration:slack","status":"connected"},)"
      R"({"id":"integration:b","name":"N integration:b","description":"D integration:b","status":"off_in_project"},)"
      R"({"id":"integration:d","name":"N integration:d","description":"D integration:d","status":"off_in_project"}])");
}

TEST(Connectors, SuggestionChecks) {
  struct Case {
    std::vector<std::string> ids;
    std::string reason;
    size_t limit;
    std::vector<std::string> taken;  // empty: refused with `text`
    std::string text;
  };
  // Exactly the longest reason allowed; one case below adds a single letter to go over it.
  const std::string r200(200, 'r');
  std::string umlauts;
  // Gives 200 characters in 400 UTF-8 bytes. A check that counted bytes would refuse this reason,
  // so the case fails if the counting unit changes.
  for (int i = 0; i < 200; ++i) umlauts += "ü";
  // The first row lacks both ids and reason and expects the ids message, which fixes the order of
  // the checks. The refused ids show that trimming comes before the message is built: "
  // integration: " is quoted without its spaces, and the inner quotes of "x" come out escaped.
  // Four ids are refused at limit 3 and taken at limit 10. Two spellings of "mcp:a" differing only
  // in spaces count as one.
  const Case cases[] = {
      {{}, "", 3, {}, "ids must not be empty"},
      {{"mcp:"}, "r", 3, {}, "unknown connector id \"mcp:\": use an id from search_connectors"},
      {{" integration: "}, "r", 3, {}, "unknown connector id \"integration:\": use an id from search_connectors"},
      {{"MCP:linear"}, "r", 3, {}, "unknown connector id \"MCP:linear\": use an id from search_connectors"},
      {{"mcp:a", " \"x\" "}, "r", 3, {}, "unknown connector id \"\\\"x\\\"\": use an id from search_connectors"},
      {{"mcp:a", "mcp:b", "mcp:c", "mcp:d"}, "r", 3, {}, "suggest at most 3 connectors; got 4"},
      {{"mcp:a", "mcp:b", "mcp:c", "mcp:d"}, " r ", 10, {"mcp:a", "mcp:b", "mcp:c", "mcp:d"}, ""},
      {{" mcp:a", "mcp:a ", "integration:jira"}, "r", 3, {"mcp:a", "integration:jira"}, ""},
      {{"mcp:a"}, " \t ", 3, {}, "reason is required"},
      {{"mcp:a"}, r200, 3, {"mcp:a"}, ""},
      {{"mcp:a"}, r200 + "r", 3, {}, "reason must be at most 200 characters"},
      {{"mcp:a"}, umlauts, 3, {"mcp:a"}, ""},
  };
  for (const Case& c : cases) {
    // Accepted rows have no error text, so the start of their reason labels them; ten bytes keep
    // the 200-letter reasons out of the trace.
    SCOPED_TRACE(c.text.empty() ? c.reason.substr(0, 10) : c.text);
    auto out = validate_suggestion(SuggestConnectorsArgs{c.ids, c.reason}, c.limit);
    // An ASSERT, because a mismatch has to end the test here: the branch below compares the fields
    // that belong to the expected outcome.
    ASSERT_EQ(out.has_value(), !c.taken.empty());
    if (out) {
      EXPECT_EQ(out->ids, c.taken);
      EXPECT_EQ(out->reason, std::string(base::trim(c.reason)));
    } else {
      // The kind matters as well as the text: a refused suggestion is a correction the model can
      // act on, not an internal error.
      EXPECT_EQ(out.error().kind(), ToolError::Kind::Msg);
      EXPECT_EQ(out.error().payload(), c.text);
    }
  }
}

// Runs the tools against a fake manager through a real client object. The members depend on each
// other in the order they are declared, which is also the order C++ initialises them in.
class ConnectorsTest : public ::testing::Test {
 protected:
  // Returns an owning raw pointer that env_ takes over at once. The variable has to be set before
  // client_ is built, so this runs as the initialiser of the first member.
  static config::test::ScopedEnv* plain_channel() {
    auto* env = new config::test::ScopedEnv();
    env->set("SECURE", "0");
    return env;
  }

  using RecordingCheckpoints = test_support::RecordingCheckpoints;

  // Goes through read_record first, so the tests cover decoding of the model's JSON as well as the
  // call itself. Arguments that do not decode come back as an error starting with "unreadable: ",
  // which keeps them apart from errors of the tool. The record is moved into the call, so each one
  // is used once.
  ToolResult call(AgentTool& tool, const std::string& arguments) {
    auto record = tool.read_record(base::Json::parse(arguments));
    if (!record) return std::unexpected(ToolError::msg("unreadable: " + record.error()));
    return runtime::testing::run([&]() { return tool.call_record(std::move(*record), {"call_1"}); });
  }
  // Lets a test compare the text the same way whether the call succeeded or failed; tests that
  // care about the difference check the result itself.
  static std::string text_of(const ToolResult& r) { return r ? *r : r.error().payload(); }

  // Keep this first. Members are destroyed in reverse order, so the environment set here also
  // outlasts the client and the fake manager.
  std::unique_ptr<config::test::ScopedEnv> env_{plain_channel()};
  test_support::FakeWorkspaceManager manager_;
  manager::WorkspaceManagerClient client_ = test_support::fake_manager_client(manager_);
  std::shared_ptr<RecordingCheckpoints> checkpoints_ = std::make_shared<RecordingCheckpoints>();
  // Built from client_ and checkpoints_, so it must stay below both. A test that replaces
  // checkpoints_ later does not change the pointer already stored here.
  CardRun run_{client_, RunIds{"sess-1", "am-1", "um-1"}, checkpoints_};
};

TEST_F(ConnectorsTest, DescriptionsAndSchemas) {
  SearchConnectorsTool search(client_, "user-1", "", std::make_shared<const ConnectorRunState>(sample_state()));
  // A byte count catches any edit of the long description without repeating it here; the checks
  // that follow pin its start, the example keywords and its end.
  EXPECT_EQ(search.description().size(), 856u);
  EXPECT_TRUE(search.description().starts_with("Search the integrations and MCP servers available to this workspace"));
  EXPECT_NE(search.description().find("(`[\"jira\", \"issues\", \"tickets\"]`, `[\"email\", \"gmail\"]`).\n\nEach"),
            std::string::npos);
  EXPECT_TRUE(search.description().ends_with("Searching does not grant access to anything."));
  EXPECT_EQ(base::to_compact(search.parameters()),
            R"({"type":"object","properties":{"keywords":{"type":"array","items":{"type":"string"},"minItems":1,)"
            R"("maxItems":10,"description":"App names and what the user wants to do, in English."}},)"
            R"("required":["keywords"]})");
  EXPECT_TRUE(search.parallel_safe());

  struct Variant {
    size_t max;
    size_t size;
    std::string_view second_paragraph_start;
  };
  // 3 and 4 lie on either side of the point where the wording changes, and 10 is the onboarding
  // limit. The two larger limits share one text, so their sizes are equal.
  const Variant variants[] = {
      {3, 938, "\n\nUse it only when the current task needs the connector."},
      // A card that may hold four or more connectors is worded for listing them.
      {4, 872, "\n\nUse it once you know what the project needs:"},
      {10, 872, "\n\nUse it once you know what the project needs:"},
  };
  for (const Variant& v : variants) {
    SuggestConnectorsTool suggest(run_, v.max);
    EXPECT_EQ(suggest.description().size(), v.size);
    EXPECT_NE(suggest.description().find(v.second_paragraph_start), std::string::npos);
    // The limit is spliced into the expected schema because each tool writes its own maxItems. The
    // shared field table says 3, so the rows for 4 and 10 fail if the override in shared_schema is
    // lost.
    EXPECT_EQ(base::to_compact(suggest.parameters()),
              R"({"type":"object","properties":{"ids":{"type":"array","items":{"type":"string"},"minItems":1,)"
              R"("maxItems":)" +
                  std::to_string(v.max) +
                  R"(,"description":"Connector ids from search_connectors."},"reason":{"type":"string",)"
                  R"("maxLength":200,"description":"One short sentence, shown to the user, on what you will do with )"
                  R"(it."}},"required":["ids","reason"]})");
    EXPECT_FALSE(suggest.parallel_safe());
  }
}

TEST_F(ConnectorsTest, TheSearchSendsTheKeywordsAsGivenAndRendersTheStates) {
  SearchConnectorsTool search(client_, "user-1", "proj-1", std::make_shared<const ConnectorRunState>(sample_state()));
  // The switched-off match is added first and expected last, so this call also covers the
  // reordering. "mcp:broken" gets its status from the run state, as the manager's message carries
  // only the flag.
  proto::SearchConnectorsResult found;
  *found.add_connectors() = match("integration:jira", true);
  *found.add_connectors() = match("mcp:broken");
  manager_.push("SearchConnectors", Reply::message(found));
  std::vector<std::string> keywords;
  std::string list;
  // Eleven keywords are one more than the schema allows, the first has spaces around it and the
  // others repeat. All of them must arrive unchanged, which shows that the call neither trims,
  // removes duplicates nor cuts the list.
  for (int i = 0; i < 11; ++i) {
    keywords.push_back(i == 0 ? " Jira " : "jira");
    // Builds the same list as JSON text, with a comma before every item except the first.
    list += std::string(list.empty() ? "" : ",") + "\"" + keywords.back() + "\"";
  }
  EXPECT_EQ(
      text_of(call(search, R"({"keywords":[)" + list + "]}")),
      R"([{"id":"mcp:broken","name":"N mcp:broken","description":"D mcp:broken","status":"needs_reconnect"},)"
      R"({"id":"integration:jira","name":"N integration:jira","description":"D integration:jira","status":"off_in_project"}])");
  const auto sent = manager_.requests_as<proto::SearchConnectorsRequest>("SearchConnectors");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(sent[0].keywords().begin(), sent[0].keywords().end()), keywords);
  EXPECT_EQ(sent[0].user_id(), "user-1");
  EXPECT_EQ(sent[0].project_id(), "proj-1");

  manager_.push("SearchConnectors", Reply::message(proto::SearchConnectorsResult()));
  EXPECT_EQ(text_of(call(search, R"({"keywords":["x"]})")), "No matching integrations or MCP servers.");
  // Only the prefix is compared below, since the rest of the message is the client's wording for
  // the failed status.
  manager_.push("SearchConnectors", Reply::status(grpc::StatusCode::PERMISSION_DENIED, "nope"));
  const ToolResult failed = call(search, R"({"keywords":["x"]})");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().payload().starts_with("search_connectors: ")) << failed.error().payload();
  // The missing field is caught while the record is read, so the tool is not called and no reply
  // has to be queued for it.
  EXPECT_EQ(text_of(call(search, R"({})")), "unreadable: missing field `keywords`");
}

TEST_F(ConnectorsTest, TheSuggestionCardPausesOrAnswers) {
  // The hex escape stops at the `n`, which is no hex digit, so the marker begins with the single
  // byte 0x01. A paused call returns this marker followed by the tool call id.
  const std::string marker = "\x01nivra.paused:";
  struct Case {
    const char* name;
    proto::AskUserResult answer;
    std::string text;
    llm::ToolResultClass result_class;
    bool pauses;
  };
  auto result = [](std::string status, std::string id = "", std::string message = "") {
    proto::AskUserResult r;
    r.set_status(std::move(status));
    r.set_tool_call_id(std::move(id));
    r.set_message(std::move(message));
    return r;
  };
  // One row for each kind of manager answer. A completed card passes its message on, a denied one
  // becomes a refusal with its own result class, and a paused one yields the marker with the id
  // from the reply. A status the card code does not expect is reported by name and keeps the
  // normal class.
  const Case cases[] = {
      {"answered", result("completed", "", "Done"), "answered: Done", llm::ToolResultClass::Normal, false},
      {"declined", result("denied"), "Ask denied (denied): user declined this ask", llm::ToolResultClass::Denied,
       false},
      {"waits", result("paused", "tc-5"), marker + "tc-5", llm::ToolResultClass::Paused, true},
      {"other", result("queued"), "suggest_connectors: unexpected status queued", llm::ToolResultClass::Normal, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own manager and checkpoint recorder, so the counts of requests and
    // checkpoints below start from zero.
    test_support::FakeWorkspaceManager manager;
    checkpoints_ = std::make_shared<RecordingCheckpoints>();
    SuggestConnectorsTool suggest(CardRun{test_support::fake_manager_client(manager), run_.ids, checkpoints_},
                                  kMaxSuggestions);
    manager.set_default("AskUser", Reply::message(c.answer));
    // The ids contain a padded one and its duplicate, and the reason has outer spaces. The checks
    // on the card and on the event therefore prove that both use the cleaned values.
    const ToolResult r = call(
        suggest, R"({"ids":[" integration:linear ","mcp:notes","integration:linear"],"reason":" File the bug. "})");
    EXPECT_EQ(text_of(r), c.text);
    // A successful result carries no class of its own, so it is compared as Normal.
    EXPECT_EQ(r ? llm::ToolResultClass::Normal : r.error().result_class(), c.result_class);
    const auto cards = manager.requests_as<proto::AskUserRequest>("AskUser");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].question(), "File the bug.");
    EXPECT_EQ(cards[0].kind(), "single_select");
    EXPECT_EQ(std::vector<std::string>(cards[0].options().begin(), cards[0].options().end()),
              (std::vector<std::string>{"Done", "Not now"}));
    EXPECT_FALSE(cards[0].allow_custom());
    ASSERT_EQ(cards[0].questions_size(), 1);
    EXPECT_EQ(cards[0].questions(0).question(), "File the bug.");
    EXPECT_EQ(std::vector<std::string>(cards[0].connector_ids().begin(), cards[0].connector_ids().end()),
              (std::vector<std::string>{"integration:linear", "mcp:notes"}));
    EXPECT_FALSE(cards[0].has_card());
    EXPECT_EQ(manager.requests("AskUser")[0].metadata_value("x-assistant-message-id"), "am-1");
    // Only a pause may leave a checkpoint behind; an answered, declined or unexpected card must
    // write none.
    ASSERT_EQ(checkpoints_->written.size(), c.pauses ? 1u : 0u);
    if (!c.pauses) continue;
    EXPECT_EQ(checkpoints_->written[0].kind, "ask");
    EXPECT_EQ(checkpoints_->written[0].run.user_message_id, "um-1");
    const auto events = manager.requests_as<proto::PublishAgentEventRequest>("PublishAgentEvent");
    ASSERT_EQ(events.size(), 1u);
    // The event carries the id "tc-5" from the manager's reply, not the "call_1" the fixture
    // passes in, and the cleaned arguments as compact JSON.
    EXPECT_EQ(
        events[0].event(),
        paused_tool_event_json("sess-1", "am-1", "tc-5", "suggest_connectors",
                               R"({"ids":["integration:linear","mcp:notes"],"reason":"File the bug."})", "paused"));
  }
  // Uses the fixture's own manager, which the loop above did not touch. Its empty request list
  // therefore proves that the limit is checked before anything is sent.
  SuggestConnectorsTool suggest(run_, kMaxSuggestions);
  EXPECT_EQ(text_of(call(suggest, R"({"ids":["mcp:a","mcp:b","mcp:c","mcp:d"],"reason":"x"})")),
            "suggest at most 3 connectors; got 4");
  EXPECT_TRUE(manager_.requests().empty()) << "a refused suggestion shows no card";
}

}  // namespace
}  // namespace agent::tools::integrations
