// Every one of the 64 client methods against the fake manager: it reaches its
// own RPC, carries provenance exactly where the call settings say, retries a
// transport failure exactly where they say, and runs each attempt under its
// own time limit. Then the few methods that build or choose something.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/env.h"
#include "config/test_env.h"
#include "manager/client.h"
#include "manager/rpc_settings.h"
#include "runtime/testing.h"
#include "telemetry/capture_sink.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"

namespace manager::client {
namespace {

using test_support::FakeWorkspaceManager;
using test_support::Reply;

// Turns replies of different types into one Task<bool>, so that methods with unlike results fit in
// the same table. The reply is taken by value and kept in the coroutine until it is awaited.
// `client::` is needed because the using-declaration above makes plain Reply mean the fake's.
template <class T>
runtime::Task<bool> succeeded(client::Reply<T> reply) {
  auto result = co_await std::move(reply);
  co_return result.has_value();
}

using Invoke = std::function<runtime::Task<bool>(const WorkspaceManagerClient&)>;

// The name is spelled as the service spells it and is the key into the tables below and into the
// fake's record of requests.
struct MethodRow {
  std::string_view rpc;
  Invoke invoke;
};

// Passed to each method that takes a provenance, so these two ids are what the metadata checks
// look for.
const Provenance kRun{"sess-1", "am-1"};

// One call of every method, with an empty or minimal request.
std::vector<MethodRow> every_method() {
  using C = const WorkspaceManagerClient&;
  // The lambdas capture nothing and receive the client as an argument, so the table can be built
  // without one. An empty pair of braces stands for a request with its fields at their defaults. A
  // new RPC needs a row here and an entry in the timeout table below, and the fixed counts in the
  // tests change with it.
  return {
      {"GetSession", [](C c) { return succeeded(c.get_session("s")); }},
      {"GetSessionMessages", [](C c) { return succeeded(c.get_session_messages("s")); }},
      {"GetPendingMessages", [](C c) { return succeeded(c.get_pending_messages("s")); }},
      {"GetSessionLastFileConflicts", [](C c) { return succeeded(c.get_session_last_file_conflicts("s")); }},
      {"GetToolCallResult", [](C c) { return succeeded(c.get_tool_call_result("tc", "")); }},
      {"GetAgentRun", [](C c) { return succeeded(c.get_agent_run("", "m")); }},
      {"UpdateMessageStatus", [](C c) { return succeeded(c.update_message_status({})); }},
      {"FinalizeMessage", [](C c) { return succeeded(c.finalize_message({})); }},
      {"UpdateSessionSummary", [](C c) { return succeeded(c.update_session_summary({})); }},
      {"CreateAssistantMessage", [](C c) { return succeeded(c.create_assistant_message({})); }},
      {"CreateAgentRun", [](C c) { return succeeded(c.create_agent_run({})); }},
      {"CreateSubagentSession", [](C c) { return succeeded(c.create_subagent_session({})); }},
      {"GetModelInfo", [](C c) { return succeeded(c.get_model_info("gpt")); }},
      {"GetModelConfig", [](C c) { return succeeded(c.get_model_config()); }},
      {"ProtectPii", [](C c) { return succeeded(c.protect_pii({"t"})); }},
      {"RevealPii", [](C c) { return succeeded(c.reveal_pii({"t"})); }},
      {"PersonTokens", [](C c) { return succeeded(c.person_tokens({"u"})); }},
      {"GetChatObject", [](C c) { return succeeded(c.get_chat_object("k")); }},
      {"ListSkills", [](C c) { return succeeded(c.list_skills()); }},
      {"DownloadSkill", [](C c) { return succeeded(c.download_skill("cat/name")); }},
      {"GetConnections", [](C c) { return succeeded(c.get_connections("u", "p")); }},
      {"GetActions", [](C c) { return succeeded(c.get_actions("github")); }},
      {"GetProjectFilesMetadata", [](C c) { return succeeded(c.get_project_files_metadata({})); }},
      {"UpsertProjectFilesMetadata", [](C c) { return succeeded(c.upsert_project_files_metadata({})); }},
      {"MarkProjectFilesDeleted", [](C c) { return succeeded(c.mark_project_files_deleted({})); }},
      {"GetSessionFileState", [](C c) { return succeeded(c.get_session_file_state({})); }},
      {"GitSessionInit", [](C c) { return succeeded(c.git_session_init({})); }},
      {"GitSessionFinalize", [](C c) { return succeeded(c.git_session_finalize({})); }},
      {"GetGitCloneCredentials", [](C c) { return succeeded(c.get_git_clone_credentials({})); }},
      {"PublishAgentEvent", [](C c) { return succeeded(c.publish_agent_event({})); }},
      {"AuthorizeComputerApp", [](C c) { return succeeded(c.authorize_computer_app({}, kRun)); }},
      {"ListMCPTools", [](C c) { return succeeded(c.list_mcp_tools({})); }},
      {"AskUser", [](C c) { return succeeded(c.ask_user_with_provenance({}, kRun)); }},
      {"GetWorkspaceInfo", [](C c) { return succeeded(c.get_workspace_info_with_provenance({}, kRun)); }},
      {"ListCanvases", [](C c) { return succeeded(c.list_canvases({})); }},
      {"GetFlowCatalog", [](C c) { return succeeded(c.get_flow_catalog({})); }},
      {"GetFlow", [](C c) { return succeeded(c.get_flow({})); }},
      {"GetCanvas", [](C c) { return succeeded(c.get_canvas({})); }},
      {"CreateFlow", [](C c) { return succeeded(c.create_flow({}, kRun)); }},
      {"UpdateFlow", [](C c) { return succeeded(c.update_flow({}, kRun)); }},
      {"TestFlowTrigger", [](C c) { return succeeded(c.test_flow_trigger({})); }},
      {"ListChannelMessages", [](C c) { return succeeded(c.list_channel_messages({}, kRun)); }},
      {"ListProjectMessages", [](C c) { return succeeded(c.list_project_messages({}, kRun)); }},
      {"RunAction", [](C c) { return succeeded(c.run_action_with_provenance({}, kRun)); }},
      {"CreateSchedule", [](C c) { return succeeded(c.create_schedule({}, kRun)); }},
      {"UpdateSchedule", [](C c) { return succeeded(c.update_schedule({})); }},
      {"DeleteSchedule", [](C c) { return succeeded(c.delete_schedule({})); }},
      {"SaveCanvas", [](C c) { return succeeded(c.save_canvas({})); }},
      {"WebFetch", [](C c) { return succeeded(c.webfetch({})); }},
      {"CallMCPTool", [](C c) { return succeeded(c.call_mcp_tool({})); }},
      {"WebSearch", [](C c) { return succeeded(c.websearch({})); }},
      {"GitHubQuery", [](C c) { return succeeded(c.github_query({})); }},
      {"SearchFacts", [](C c) { return succeeded(c.search_facts({})); }},
      {"PostProjectMessage", [](C c) { return succeeded(c.post_project_message({}, kRun)); }},
      {"GenerateImage", [](C c) { return succeeded(c.generate_image({})); }},
      {"AuthorizeMcpTool", [](C c) { return succeeded(c.authorize_mcp_tool({}, kRun)); }},
      {"SearchConnectors", [](C c) { return succeeded(c.search_connectors({})); }},
      {"RequestClientTool", [](C c) { return succeeded(c.request_client_tool({}, kRun)); }},
      {"SetProjectInstructions", [](C c) { return succeeded(c.set_project_instructions({})); }},
      {"WaitForToolCallDecision", [](C c) { return succeeded(c.wait_for_tool_call_decision({})); }},
      {"ListChannels", [](C c) { return succeeded(c.list_channels({}, kRun)); }},
      {"ListFlows", [](C c) { return succeeded(c.list_flows({})); }},
      {"GetTriggers", [](C c) { return succeeded(c.get_triggers({})); }},
      {"GetSchedules", [](C c) { return succeeded(c.get_schedules({})); }},
  };
}

// What the call settings promise, written out independently of the table.
const std::set<std::string_view> kWithProvenance{
    "AskUser",
    "AuthorizeComputerApp",
    "AuthorizeMcpTool",
    "CreateFlow",
    "CreateSchedule",
    "GetWorkspaceInfo",
    "ListChannelMessages",
    "ListChannels",
    "ListProjectMessages",
    "PostProjectMessage",
    "RequestClientTool",
    "RunAction",
    "UpdateFlow",
};
// RPCs that must be sent only once even when the manager is unavailable. A name that is not listed
// is expected to be retried.
const std::set<std::string_view> kNotRetried{
    "AskUser",
    "CallMCPTool",
    "CreateAgentRun",
    "CreateAssistantMessage",
    "CreateFlow",
    "CreateSchedule",
    "CreateSubagentSession",
    "GenerateImage",
    "GitSessionFinalize",
    "PostProjectMessage",
    "PublishAgentEvent",
    "RequestClientTool",
    "RunAction",
    "SaveCanvas",
    "UpdateFlow",
};
// Grouped by limit in seconds; the eight groups together name all 64 RPCs. GetProjectFilesMetadata
// stands under 10 because its row above sends an empty request, which does not ask for content.
const std::map<uint64_t, std::set<std::string_view>> kTimeoutSecs{
    {5, {"GetModelConfig"}},
    {10,
     {"CreateAgentRun",
      "CreateAssistantMessage",
      "GetActions",
      "GetAgentRun",
      "GetConnections",
      "GetModelInfo",
      "GetPendingMessages",
      "GetProjectFilesMetadata",
      "GetSession",
      "GetSessionFileState",
      "GetSessionLastFileConflicts",
      "GetSessionMessages",
      "GetToolCallResult",
      "GetTriggers",
      "MarkProjectFilesDeleted",
      "PublishAgentEvent",
      "SearchConnectors",
      "SetProjectInstructions",
      "UpdateMessageStatus",
      "UpdateSessionSummary",
      "UpsertProjectFilesMetadata"}},
    {15, {"AuthorizeComputerApp",  "AuthorizeMcpTool",    "CreateSchedule",
          "CreateSubagentSession", "DeleteSchedule",      "DownloadSkill",
          "FinalizeMessage",       "GetCanvas",           "GetFlow",
          "GetFlowCatalog",        "GetSchedules",        "GetWorkspaceInfo",
          "GitSessionFinalize",    "GitSessionInit",      "ListCanvases",
          "ListChannelMessages",   "ListChannels",        "ListFlows",
          "ListMCPTools",          "ListProjectMessages", "ListSkills",
          "PostProjectMessage",    "UpdateSchedule",      "WebSearch"}},
    {30,
     {"AskUser", "GetChatObject", "GetGitCloneCredentials", "PersonTokens", "ProtectPii", "RequestClientTool",
      "RevealPii", "RunAction", "SearchFacts"}},
    {45, {"GitHubQuery"}},
    {60, {"CallMCPTool", "SaveCanvas", "WebFetch"}},
    {150, {"CreateFlow", "GenerateImage", "TestFlowTrigger", "UpdateFlow"}},
    {86400, {"WaitForToolCallDecision"}},  // the setting's default
};

uint64_t expected_timeout(std::string_view rpc) {
  for (const auto& [secs, rpcs] : kTimeoutSecs) {
    if (rpcs.contains(rpc)) return secs;
  }
  // No group uses 0, so an RPC missing from the table shows up as a mismatch with the limit that
  // was logged.
  return 0;
}

// Gives UINT64_MAX both when the field is absent and when it is not an unsigned 64-bit number. No
// limit expected here has that value, so either case fails the comparison instead of passing
// unnoticed.
uint64_t field_u64(const telemetry::LogRecord& record, std::string_view name) {
  const telemetry::FieldValue* value = telemetry::find_field(record, name);
  if (value == nullptr) return UINT64_MAX;
  if (const auto* u = std::get_if<uint64_t>(&value->value())) return *u;
  return UINT64_MAX;
}

// Gives each test its own environment, fake manager and client, with plain transport and the
// default wait limit. Members are destroyed in reverse order, so the client goes before the fake
// it talks to, and the environment goes last. Keep the declarations in this order.
class MethodsTest : public ::testing::Test {
 protected:
  MethodsTest() {
    env_.set("SECURE", "0");
    // Without this, a value from the surrounding environment would replace the 86400 seconds
    // expected for WaitForToolCallDecision.
    env_.unset("TOOL_CALL_WAIT_TIMEOUT_SECS");
    // Comes after the variables are set, so that values cached by an earlier test do not hide
    // them.
    config::env::testing::reset_caches();
    // Built in the body and not in an initialiser, because the environment has to be ready first.
    // "tok" is the value the tests expect under "authorization".
    client_.emplace(test_support::fake_manager_client(fake_, "tok"));
  }
  // Drops what was cached under this test's variables, so that later tests in the same process
  // read their own.
  ~MethodsTest() override { config::env::testing::reset_caches(); }

  // Runs one call and returns the "rpc start" events it logged.
  std::vector<telemetry::LogRecord> run_logged(const std::function<runtime::Task<bool>()>& call, bool* ok) {
    // Lives for this one call, so the result holds no records of earlier calls. It has to exist
    // before the call starts, or the start event would be missed.
    telemetry::CaptureSink sink;
    *ok = runtime::testing::run([&]() { return call(); });
    return sink.with_message("workspace manager rpc start");
  }

  config::test::ScopedEnv env_;
  FakeWorkspaceManager fake_;
  std::optional<WorkspaceManagerClient> client_;
};

// The descriptor compiled in from the .proto is the reference the hand-kept list is measured
// against. The generated pool owns it for the life of the process, so returning a reference is
// fine.
const google::protobuf::ServiceDescriptor& service_descriptor() {
  return *google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("agent.WorkspaceManager");
}

// The list beside the .proto: the same RPCs, in the same order, with the same
// message types, and the paths the service answers on.
TEST(RpcList, MatchesTheServiceDescriptorInOrder) {
  struct Row {
    std::string_view name, request, response;
  };
  // The list is expanded once more, this time into strings: each row yields its RPC name and its
  // two message names. They come without a package, which is why "agent." is put in front of them
  // below.
  const Row rows[] = {
#define AGENT_RPC(name, request, response, method, timeout, retry, form) {#name, #request, #response},
#include "manager/rpcs.def"
#undef AGENT_RPC
  };
  const google::protobuf::ServiceDescriptor& service = service_descriptor();
  EXPECT_EQ(service.full_name(), kWorkspaceManagerService);
  // Both sizes are asserted before the loop, since one index walks the service, these rows and the
  // settings table together.
  ASSERT_EQ(static_cast<size_t>(service.method_count()), std::size(rows));
  ASSERT_EQ(kRpcSettings.size(), std::size(rows));
  for (int i = 0; i < service.method_count(); ++i) {
    const google::protobuf::MethodDescriptor& method = *service.method(i);
    const Row& row = rows[i];
    EXPECT_EQ(method.name(), row.name) << i;
    EXPECT_EQ(method.input_type()->full_name(), "agent." + std::string(row.request)) << row.name;
    EXPECT_EQ(method.output_type()->full_name(), "agent." + std::string(row.response)) << row.name;
    const RpcSettings& settings = kRpcSettings[static_cast<size_t>(i)];
    EXPECT_EQ(settings.rpc, row.name);
    // gRPC addresses a method as "/package.Service/Method"; the lines after the loop spell out
    // three such paths in full.
    EXPECT_EQ(settings.path, "/" + service.full_name() + "/" + method.name());
  }
  // Names are case-sensitive, as on the wire.
  EXPECT_EQ(find_rpc_settings("CallMCPTool")->path, "/agent.WorkspaceManager/CallMCPTool");
  EXPECT_EQ(find_rpc_settings("ListMCPTools")->path, "/agent.WorkspaceManager/ListMCPTools");
  EXPECT_EQ(find_rpc_settings("AuthorizeMcpTool")->path, "/agent.WorkspaceManager/AuthorizeMcpTool");
  // Differs from the real name "CallMCPTool" only in case, so the lookup must find nothing and
  // return null.
  EXPECT_EQ(find_rpc_settings("CallMcpTool"), nullptr);
  // Compares addresses, not contents: settings_of has to return the table's own row, and the
  // enumerator for the last RPC has to lead to the last row.
  EXPECT_EQ(&settings_of(Rpc::GitSessionFinalize), &kRpcSettings.back());
}

TEST_F(MethodsTest, EveryRpcOfTheServiceHasOneMethodAndOneSettingsRow) {
  std::set<std::string_view> methods;
  // A set, so the order of the rows does not matter and only the names are compared.
  for (const MethodRow& row : every_method()) methods.insert(row.rpc);
  std::set<std::string> service;
  for (int i = 0; i < service_descriptor().method_count(); ++i) service.insert(service_descriptor().method(i)->name());
  std::set<std::string_view> settings;
  for (const RpcSettings& row : kRpcSettings) settings.insert(row.rpc);
  // The temporary set holds views into the strings of `service`, which outlives the comparison.
  // Equality works both ways: a method without an RPC fails just as an RPC without a method does.
  EXPECT_EQ(methods, std::set<std::string_view>(service.begin(), service.end()));
  EXPECT_EQ(settings, std::set<std::string_view>(service.begin(), service.end()));
  // Pins the size of the hand-written list, so that a name dropped from it or added to it is
  // noticed.
  EXPECT_EQ(kWithProvenance.size(), 13u);
}

TEST_F(MethodsTest, EachMethodFollowsItsCallSettings) {
  // The rows share one fake, whose record of requests grows through the loop. The checks inside
  // therefore ask for a single RPC's requests, and the total is checked at the end.
  for (const MethodRow& row : every_method()) {
    SCOPED_TRACE(std::string(row.rpc));
    // A default answers every attempt, so the number of requests recorded is the number of
    // attempts made.
    fake_.set_default(row.rpc, Reply::status(grpc::StatusCode::UNAVAILABLE, "down"));
    // Starts as true, so the check below passes only on a failure that the call itself reported.
    bool ok = true;
    const auto starts = run_logged([&]() { return row.invoke(*client_); }, &ok);
    EXPECT_FALSE(ok);

    const bool retried = !kNotRetried.contains(row.rpc);
    const auto sent = fake_.requests(row.rpc);
    // A retried RPC sends four requests, the first attempt and three more; the others send one.
    // Asserted, so that a wrong count stops the test before the metadata is examined.
    ASSERT_EQ(sent.size(), retried ? 4u : 1u);
    for (const auto& request : sent) {
      // Checked on every attempt: a retry must carry the token and the provenance just as the
      // first request does.
      EXPECT_EQ(request.metadata_value("authorization"), "tok");
      if (kWithProvenance.contains(row.rpc)) {
        EXPECT_EQ(request.metadata_value("x-session-id"), "sess-1");
        EXPECT_EQ(request.metadata_value("x-assistant-message-id"), "am-1");
      } else {
        // nullopt means that the entry is absent. An empty value would not do, because that is
        // what an RPC with provenance sends when it has no ids.
        EXPECT_EQ(request.metadata_value("x-session-id"), std::nullopt);
        EXPECT_EQ(request.metadata_value("x-assistant-message-id"), std::nullopt);
      }
    }
    // One start event for the whole call, even when it makes four attempts.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(telemetry::find_field(starts[0], "rpc")->value(), telemetry::FieldValue(std::string(row.rpc)).value());
    EXPECT_EQ(field_u64(starts[0], "timeout_secs"), expected_timeout(row.rpc));
  }
  // 64 methods at four requests are 256; each of the 15 that are not retried sends three fewer,
  // which leaves 211. A method that also called some other RPC would push the total off.
  EXPECT_EQ(fake_.requests().size(), 64u * 4u - 3u * kNotRetried.size());
}

TEST_F(MethodsTest, EmptyAnswersAreSuccesses) {
  // The fake answers every field at its default: no messages, found false,
  // ok false, accepted false. The methods judge none of it.
  auto pending = runtime::testing::run([&]() { return client_->get_pending_messages("s"); });
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->messages_size(), 0);
  // A tool call that is not found comes back as a successful reply with found() false, so callers
  // have to read the flag as well as check for an error.
  auto tool_call = runtime::testing::run([&]() { return client_->get_tool_call_result("tc", ""); });
  ASSERT_TRUE(tool_call.has_value());
  EXPECT_FALSE(tool_call->found());
  auto published = runtime::testing::run([&]() { return client_->publish_agent_event({}); });
  ASSERT_TRUE(published.has_value());
  EXPECT_FALSE(published->accepted());
  // Likewise, ok() false inside the message is not turned into an error. Only a call that fails as
  // a call yields one.
  auto finalized = runtime::testing::run([&]() { return client_->git_session_finalize({}); });
  ASSERT_TRUE(finalized.has_value());
  EXPECT_FALSE(finalized->ok());
}

// Compares the exact bytes of each request, so a value put in the wrong field, or an extra field
// that is set, is caught.
TEST_F(MethodsTest, RequestsCarryOnlyTheFieldsTheArgumentsFill) {
  struct Case {
    std::string_view rpc;
    std::function<runtime::Task<bool>()> call;
    std::string wire;
  };
  // In the protobuf encoding a string field is a tag, a length and the text. The tag is the field
  // number times 8 plus 2, so 0x0a is field 1 and 0x12 is field 2; "tc-1" in field 1 takes 1 + 1 +
  // 4 = 6 bytes. Some literals are split because a hex escape would otherwise swallow the "ca" of
  // "cat/x", or the "b" or "a", as further hex digits.
  const Case cases[] = {
      {"GetToolCallResult", [&] { return succeeded(client_->get_tool_call_result("tc-1", "")); },
       std::string("\x0a\x04tc-1", 6)},
      {"GetAgentRun", [&] { return succeeded(client_->get_agent_run("", "m-1")); }, std::string("\x12\x03m-1", 5)},
      {"GetConnections", [&] { return succeeded(client_->get_connections("u-1", "")); }, std::string("\x0a\x03u-1", 5)},
      {"GetModelConfig", [&] { return succeeded(client_->get_model_config()); }, std::string()},
      {"ListSkills", [&] { return succeeded(client_->list_skills()); }, std::string()},
      {"DownloadSkill", [&] { return succeeded(client_->download_skill("cat/x")); },
       std::string("\x0a\x05"
                   "cat/x",
                   7)},
      {"ProtectPii",
       [&] {
         // Given out of alphabetical order on purpose: the bytes below must hold b before a, each
         // as its own entry of the repeated field.
         return succeeded(client_->protect_pii({"b", "a"}));
       },
       std::string("\x0a\x01"
                   "b"
                   "\x0a\x01"
                   "a",
                   6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rpc));
    EXPECT_TRUE(runtime::testing::run([&]() { return c.call(); }));
    const auto sent = fake_.requests(c.rpc);
    // The fake's default answer succeeds, so there is one attempt and one body to compare.
    ASSERT_EQ(sent.size(), 1u);
    // For the two requests without arguments the expected body is empty, because a message with no
    // field set encodes to zero bytes.
    EXPECT_EQ(sent[0].body, c.wire);
  }
}

TEST_F(MethodsTest, ProjectFilesMetadataAllowsLongerWhenItFetchesContent) {
  proto::GetProjectFilesMetadataRequest listing;
  listing.set_project_id("p");
  // Copied before the flag is set, so `listing` stays a request without content and the two calls
  // differ only in what is added here.
  proto::GetProjectFilesMetadataRequest fetching = listing;
  fetching.set_include_content(true);
  fetching.add_paths("a.txt");
  bool ok = false;
  const auto plain = run_logged([&]() { return succeeded(client_->get_project_files_metadata(listing)); }, &ok);
  ASSERT_TRUE(ok);
  const auto content = run_logged([&]() { return succeeded(client_->get_project_files_metadata(fetching)); }, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(content.size(), 1u);
  // Same method, two limits: 10 seconds from the settings row for the listing, and 60 chosen by
  // the method itself when content is asked for.
  EXPECT_EQ(field_u64(plain[0], "timeout_secs"), 10u);
  EXPECT_EQ(field_u64(content[0], "timeout_secs"), 60u);
  // Index 0 is the listing, which was sent first. Its include_content is false, the default, and
  // so takes no bytes.
  EXPECT_EQ(fake_.requests("GetProjectFilesMetadata")[0].body, std::string("\x0a\x01p", 3));  // project id alone
}

TEST_F(MethodsTest, ToolCallDecisionWaitReadsItsSetting) {
  env_.set("TOOL_CALL_WAIT_TIMEOUT_SECS", "7");
  // The fixture reset the caches before this variable was set, so a second reset makes sure that
  // the new value is the one read.
  config::env::testing::reset_caches();
  bool ok = false;
  // The client already existed when the variable changed. It still has to log 7, because the limit
  // is looked up for each call and not when the client is built.
  const auto starts = run_logged([&]() { return succeeded(client_->wait_for_tool_call_decision({})); }, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(field_u64(starts[0], "timeout_secs"), 7u);
}

TEST_F(MethodsTest, AnswersArriveWhole) {
  proto::SessionMessages messages;
  // The ids are out of order and one appears twice, so sorting the messages or merging equal ids
  // would change the result.
  for (const char* id : {"m-2", "m-1", "m-2"}) messages.add_messages()->set_id(id);
  // Scripts this reply for the call below, in place of the fake's empty default answer.
  fake_.push("GetSessionMessages", Reply::message(messages));
  auto result = runtime::testing::run([&]() { return client_->get_session_messages("s"); });
  ASSERT_TRUE(result.has_value());
  // All three messages must arrive, in the order sent: m-2, m-1, m-2. The count is asserted first
  // because the lines below index into the list.
  ASSERT_EQ(result->messages_size(), 3);
  EXPECT_EQ(result->messages(0).id(), "m-2");
  EXPECT_EQ(result->messages(1).id(), "m-1");
  EXPECT_EQ(result->messages(2).id(), "m-2");
}

}  // namespace
}  // namespace manager::client
