// The service description against the service's own table: every method with
// its path and message pair, and the tags, kinds and cardinality of the
// fields that are easy to get wrong.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "proto/workspace_manager.h"

namespace {

namespace pb = google::protobuf;

// Checks the compiled-in protobuf descriptors against expectations written by hand, without
// sending a message or opening a connection. One test walks the service and kServiceTable side by
// side by index, so the order of the rows matters as much as their content. Another checks that a
// few messages are empty, and a parameterized one looks up single fields by tag, with one
// FieldCase for each generated test. They all read the same generated descriptor pool, which they
// never change, so the tests can run in any order.
struct Rpc {
  const char* name;
  // Message names are given without the package; the test puts "agent." in front before comparing.
  // Several RPCs may share one message, as GetSession and GetPendingMessages share
  // GetSessionRequest.
  const char* request;
  const char* response;
};

// In the order the service declares them.
const std::vector<Rpc> kServiceTable = {
    {"CreateSchedule", "CreateScheduleRequest", "ScheduleCreated"},
    {"UpdateSchedule", "UpdateScheduleRequest", "ScheduleCreated"},
    {"DeleteSchedule", "DeleteScheduleRequest", "ScheduleDeleted"},
    {"GetSchedules", "GetSchedulesRequest", "Schedules"},
    {"GetWorkspaceInfo", "GetWorkspaceInfoRequest", "WorkspaceInfo"},
    {"ListProjectMessages", "ListProjectMessagesRequest", "ProjectMessages"},
    {"PostProjectMessage", "PostProjectMessageRequest", "ProjectMessagePosted"},
    {"ListChannels", "ListChannelsRequest", "Channels"},
    {"ListChannelMessages", "ListChannelMessagesRequest", "ProjectMessages"},
    {"CreateFlow", "CreateFlowRequest", "FlowToolResult"},
    {"UpdateFlow", "UpdateFlowRequest", "FlowToolResult"},
    {"GetFlowCatalog", "GetFlowCatalogRequest", "FlowCatalog"},
    {"TestFlowTrigger", "TestFlowTriggerRequest", "FlowTriggerTest"},
    {"GetFlow", "GetFlowRequest", "FlowSummary"},
    {"ListFlows", "ListFlowsRequest", "FlowList"},
    {"SaveCanvas", "SaveCanvasRequest", "CanvasToolResult"},
    {"GetCanvas", "GetCanvasRequest", "CanvasDetail"},
    {"ListCanvases", "ListCanvasesRequest", "CanvasList"},
    {"GetSessionMessages", "GetSessionRequest", "SessionMessages"},
    {"GetSession", "GetSessionRequest", "Session"},
    {"GetPendingMessages", "GetSessionRequest", "SessionMessages"},
    {"GetSessionLastFileConflicts", "GetSessionRequest", "SessionLastFileConflictsResponse"},
    {"UpdateSessionSummary", "UpdateSessionSummaryRequest", "UpdateSessionSummaryResponse"},
    {"CreateAssistantMessage", "CreateAssistantMessageRequest", "AssistantMessageCreated"},
    {"UpdateMessageStatus", "UpdateMessageStatusRequest", "UpdateMessageStatusResponse"},
    {"CreateAgentRun", "CreateAgentRunRequest", "AgentRunCreated"},
    {"GetAgentRun", "GetAgentRunRequest", "AgentRun"},
    {"GetConnections", "GetConnectionsRequest", "Connections"},
    {"GetActions", "GetActionsRequest", "Actions"},
    {"GetTriggers", "GetTriggersRequest", "Triggers"},
    {"RunAction", "RunActionRequest", "RunActionResult"},
    {"AskUser", "AskUserRequest", "AskUserResult"},
    {"SearchConnectors", "SearchConnectorsRequest", "SearchConnectorsResult"},
    {"SetProjectInstructions", "SetProjectInstructionsRequest", "SetProjectInstructionsResponse"},
    {"ListMCPTools", "ListMcpToolsRequest", "ListMcpToolsResult"},
    {"CallMCPTool", "CallMcpToolRequest", "CallMcpToolResult"},
    {"RequestClientTool", "RequestClientToolRequest", "RequestClientToolResult"},
    {"AuthorizeComputerApp", "AuthorizeComputerAppRequest", "AuthorizeComputerAppResult"},
    {"AuthorizeMcpTool", "AuthorizeMcpToolRequest", "AuthorizeMcpToolResult"},
    {"WaitForToolCallDecision", "WaitForToolCallDecisionRequest", "WaitForToolCallDecisionResponse"},
    {"GetToolCallResult", "GetToolCallResultRequest", "GetToolCallResultResponse"},
    {"PublishAgentEvent", "PublishAgentEventRequest", "PublishAgentEventResponse"},
    {"GetProjectFilesMetadata", "GetProjectFilesMetadataRequest", "GetProjectFilesMetadataResponse"},
    {"UpsertProjectFilesMetadata", "UpsertProjectFilesMetadataRequest", "UpsertProjectFilesMetadataResponse"},
    {"MarkProjectFilesDeleted", "MarkProjectFilesDeletedRequest", "MarkProjectFilesDeletedResponse"},
    {"GetSessionFileState", "GetSessionFileStateRequest", "GetSessionFileStateResponse"},
    {"SearchFacts", "SearchFactsRequest", "SearchFactsResponse"},
    {"RevealPii", "PiiTextsRequest", "RevealPiiResponse"},
    {"ProtectPii", "PiiTextsRequest", "PiiTextsResponse"},
    {"PersonTokens", "PiiTextsRequest", "RevealPiiResponse"},
    {"WebFetch", "WebFetchRequest", "WebFetchResponse"},
    {"WebSearch", "WebSearchRequest", "WebSearchResponse"},
    {"GenerateImage", "GenerateImageRequest", "GenerateImageResponse"},
    {"GetChatObject", "GetChatObjectRequest", "GetChatObjectResponse"},
    {"FinalizeMessage", "FinalizeMessageRequest", "FinalizeMessageResponse"},
    {"DownloadSkill", "DownloadSkillRequest", "DownloadSkillResponse"},
    {"ListSkills", "ListSkillsRequest", "ListSkillsResponse"},
    {"CreateSubagentSession", "CreateSubagentSessionRequest", "CreateSubagentSessionResponse"},
    {"GetModelConfig", "GetModelConfigRequest", "ModelConfigResponse"},
    {"GetModelInfo", "GetModelInfoRequest", "GetModelInfoResponse"},
    {"GetGitCloneCredentials", "GetGitCloneCredentialsRequest", "GetGitCloneCredentialsResponse"},
    {"GitHubQuery", "GitHubQueryRequest", "GitHubQueryResponse"},
    {"GitSessionInit", "GitSessionInitRequest", "GitSessionInitResponse"},
    {"GitSessionFinalize", "GitSessionFinalizeRequest", "GitSessionFinalizeResponse"},
};

// The descriptor belongs to the generated pool, which lives as long as the process, so the
// reference can be kept and nobody frees it.
const pb::ServiceDescriptor& service() {
  // The pool knows only the .proto files whose generated code is linked into the binary, and the
  // lookup gives null for an unknown name. The dereference therefore depends on
  // workspace_manager.pb being linked in and on this exact package and service name.
  return *pb::DescriptorPool::generated_pool()->FindServiceByName("agent.WorkspaceManager");
}

// Descriptors list methods in the order of the .proto file, so an RPC inserted in the middle
// shifts all later ones and each of them reports a mismatch. A new RPC needs its row at the same
// position in kServiceTable, and the count of 64 raised in both assertions.
TEST(Service, DeclaresTheSixtyFourUnaryMethodsInOrder) {
  // gRPC builds a call's path from this full name and the method name, so checking both pins the
  // path: "/agent.WorkspaceManager/" followed by "GetSession", for example.
  ASSERT_EQ(service().full_name(), "agent.WorkspaceManager");
  ASSERT_EQ(service().method_count(), 64);
  // Has to be fatal and come before the loop: the loop runs to method_count() and indexes the
  // table with the same number, so a shorter table would be read past its end.
  ASSERT_EQ(kServiceTable.size(), 64u);
  for (int i = 0; i < service().method_count(); ++i) {
    const pb::MethodDescriptor& method = *service().method(i);
    // method_count() and method(i) use int while the vector takes size_t, hence the cast; i starts
    // at 0 and never goes negative.
    const Rpc& want = kServiceTable[static_cast<size_t>(i)];
    // Labelled with the index rather than the name, because the name is what may be wrong here.
    // The checks in this loop are non-fatal, so one run shows every row that differs.
    EXPECT_EQ(method.name(), want.name) << i;
    // The left operand has to be a std::string, since two character pointers cannot be added. For
    // GetPendingMessages this gives "agent.GetSessionRequest".
    EXPECT_EQ(method.input_type()->full_name(), std::string("agent.") + want.request) << want.name;
    EXPECT_EQ(method.output_type()->full_name(), std::string("agent.") + want.response) << want.name;
    // Both directions have to be non-streaming for the RPC to be unary; adding the stream keyword
    // to either side in the .proto fails here.
    EXPECT_FALSE(method.client_streaming()) << want.name;
    EXPECT_FALSE(method.server_streaming()) << want.name;
  }
}

// Pins these messages as empty, so giving one of them its first field fails this test until its
// name is taken off the list.
TEST(Service, MessagesWithoutFields) {
  for (const char* name : {"GetModelConfigRequest", "ListSkillsRequest", "ListFlowsRequest", "ListChannelsRequest",
                           "SetProjectInstructionsResponse"}) {
    const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string("agent.") + name);
    // Fatal because the next line dereferences d. It ends the whole test, so names later in the
    // list are not checked once one is missing.
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(d->field_count(), 0) << name;
  }
}

// How a field is declared, as one value. A field falls under exactly one of these, decided by the
// order of the tests in card_of.
enum class Card { plain, optional, repeated, map };

// One expected field, found by message and tag, since the tag is what identifies a field on the
// wire. A row with a null name states the opposite: that the tag is unused.
struct FieldCase {
  const char* message;
  int tag;
  const char* name;  // nullptr: the tag must not be defined
  // Not read when name is null; such rows still fill in TYPE_STRING and Card::plain only because
  // the members are initialized by position.
  pb::FieldDescriptor::Type type;
  Card card;
  // The bare name, without "agent.". Left null, the check is skipped, which suits scalar fields
  // and also the map row, whose entry type is generated by protobuf.
  const char* message_type = nullptr;  // for message-typed fields
};

// Turns a descriptor into a Card by asking the narrowest question first.
Card card_of(const pb::FieldDescriptor& f) {
  // Has to come before the repeated test: protobuf represents a map as a repeated field of entry
  // messages, so is_repeated() is true for it as well. In the other order,
  // RevealPiiResponse.values would come out as repeated.
  if (f.is_map()) return Card::map;
  if (f.is_repeated()) return Card::repeated;
  // True only when the .proto spells out the word optional. Asking about presence instead would
  // not do, because singular message fields track presence even without the keyword.
  if (f.has_optional_keyword()) return Card::optional;
  return Card::plain;
}

// Carries no state of its own; it exists to hand each FieldCase to the test body through
// GetParam().
class FieldTest : public testing::TestWithParam<FieldCase> {};

// Runs once for each row of the Tricky list. The lookups are fatal because later lines dereference
// their results, while the property checks are not, so a field with both a wrong type and a wrong
// cardinality reports both.
TEST_P(FieldTest, HasItsTagKindAndCardinality) {
  const FieldCase& c = GetParam();
  const pb::Descriptor* d =
      pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string("agent.") + c.message);
  ASSERT_NE(d, nullptr) << c.message;
  // Gives null when the message defines no field with this tag. That is the wanted result for a
  // row with a null name and a failure for the others.
  const pb::FieldDescriptor* f = d->FindFieldByNumber(c.tag);
  if (c.name == nullptr) {
    EXPECT_EQ(f, nullptr) << c.message << " tag " << c.tag << " must stay undefined";
    // Without this return, a correctly undefined tag would go on to the non-null assertion below
    // and fail there.
    return;
  }
  ASSERT_NE(f, nullptr) << c.message << " tag " << c.tag;
  // The tag is already known to exist, so a mismatch means that the field was renamed or that its
  // number now belongs to another field.
  EXPECT_EQ(f->name(), c.name) << c.message << " tag " << c.tag;
  // Compares the declared type, which is finer than the wire encoding: int32, int64, uint32 and
  // bool all travel as varints, yet swapping one for another fails here.
  EXPECT_EQ(f->type(), c.type) << c.message << "." << c.name;
  EXPECT_EQ(card_of(*f), c.card) << c.message << "." << c.name;
  // Set message_type only in rows with TYPE_MESSAGE, since a scalar field has no message
  // descriptor and message_type() is null for it.
  if (c.message_type != nullptr) {
    EXPECT_EQ(f->message_type()->name(), c.message_type) << c.message << "." << c.name;
  }
}

using T = pb::FieldDescriptor;

// Add a row here to pin another field. The rows with a null name, Connection tags 2 and 3 and
// FlowToolResult tag 5, keep those numbers from being used again. A map field is listed as
// TYPE_MESSAGE, because that is the type of its entries.
INSTANTIATE_TEST_SUITE_P(
    Tricky, FieldTest,
    testing::Values(
        // Sessions, messages and runs.
        FieldCase{"Session", 5, "context_usage", T::TYPE_BYTES, Card::plain},
        FieldCase{"Session", 7, "project_id", T::TYPE_STRING, Card::optional},
        FieldCase{"Session", 18, "onboarding", T::TYPE_BOOL, Card::optional},
        FieldCase{"Message", 6, "created_at", T::TYPE_STRING, Card::optional},
        FieldCase{"Message", 8, "context_window", T::TYPE_INT64, Card::plain},
        FieldCase{"Message", 11, "supports_vision", T::TYPE_BOOL, Card::optional},
        FieldCase{"Message", 12, "media", T::TYPE_STRING, Card::repeated},
        FieldCase{"SessionMessages", 2, "messages", T::TYPE_MESSAGE, Card::repeated, "Message"},
        FieldCase{"UpdateMessageStatusRequest", 4, "content", T::TYPE_STRING, Card::optional},
        FieldCase{"UpdateMessageStatusRequest", 5, "metadata_json", T::TYPE_STRING, Card::optional},
        FieldCase{"CreateAssistantMessageRequest", 3, "parent_message_id", T::TYPE_STRING, Card::plain},
        FieldCase{"FinalizeMessageRequest", 5, "success", T::TYPE_BOOL, Card::plain},
        FieldCase{"FinalizeMessageRequest", 6, "user_id", T::TYPE_STRING, Card::plain},
        FieldCase{"FinalizeMessageRequest", 17, "spare_17", T::TYPE_UINT64, Card::plain},
        FieldCase{"PublishAgentEventRequest", 1, "event", T::TYPE_BYTES, Card::plain},
        FieldCase{"CreateAgentRunRequest", 5, "context_usage", T::TYPE_STRING, Card::plain},
        FieldCase{"GetAgentRunRequest", 1, "session_id", T::TYPE_STRING, Card::plain},
        FieldCase{"GetToolCallResultRequest", 2, "session_id", T::TYPE_STRING, Card::plain},
        FieldCase{"CreateSubagentSessionRequest", 5, "user_id", T::TYPE_STRING, Card::plain},
        FieldCase{"GetModelInfoResponse", 4, "supports_vision", T::TYPE_BOOL, Card::optional},
        FieldCase{"RevealPiiResponse", 1, "values", T::TYPE_MESSAGE, Card::map},
        // Project files and git.
        FieldCase{"ProjectFileMetadata", 3, "size_bytes", T::TYPE_INT64, Card::plain},
        FieldCase{"ProjectFileMetadata", 6, "content", T::TYPE_BYTES, Card::plain},
        FieldCase{"GetGitCloneCredentialsResponse", 5, "expires_in_seconds", T::TYPE_UINT32, Card::plain},
        FieldCase{"GitSessionFinalizeResponse", 3, "changed_files_count", T::TYPE_UINT32, Card::plain},
        FieldCase{"GitSessionInitRequest", 6, "base_commit_sha", T::TYPE_STRING, Card::plain},
        // Connectors, MCP and skills.
        FieldCase{"Connection", 2, nullptr, T::TYPE_STRING, Card::plain},
        FieldCase{"Connection", 3, nullptr, T::TYPE_STRING, Card::plain},
        FieldCase{"Connection", 6, "disabled_action_i_ds", T::TYPE_STRING, Card::repeated},
        FieldCase{"Connections", 5, "unavailable_mcp_servers", T::TYPE_MESSAGE, Card::repeated, "UnavailableMcpServer"},
        FieldCase{"RunActionRequest", 1, "envelope", T::TYPE_BYTES, Card::plain},
        FieldCase{"RunActionRequest", 3, "spare_3", T::TYPE_STRING, Card::plain},
        FieldCase{"RunActionRequest", 4, "no_approval_needed", T::TYPE_BOOL, Card::plain},
        FieldCase{"CallMcpToolRequest", 7, "probe_flag_7", T::TYPE_BOOL, Card::plain},
        FieldCase{"ListMcpToolsResult", 1, "tools", T::TYPE_MESSAGE, Card::repeated, "McpToolInfo"},
        FieldCase{"DownloadSkillResponse", 4, "zip", T::TYPE_BYTES, Card::plain},
        // Schedules, flows and triggers.
        FieldCase{"UpdateScheduleRequest", 1, "schedule_id", T::TYPE_STRING, Card::plain},
        FieldCase{"UpdateScheduleRequest", 7, "enabled", T::TYPE_BOOL, Card::optional},
        FieldCase{"UpdateScheduleRequest", 11, "flow_input_json", T::TYPE_STRING, Card::optional},
        FieldCase{"CreateScheduleRequest", 7, "enabled", T::TYPE_BOOL, Card::plain},
        FieldCase{"Schedules", 1, "schedules", T::TYPE_MESSAGE, Card::repeated, "ScheduleCreated"},
        FieldCase{"FlowToolResult", 5, nullptr, T::TYPE_STRING, Card::plain},
        FieldCase{"FlowToolResult", 10, "node_index", T::TYPE_STRING, Card::plain},
        FieldCase{"TestFlowTriggerRequest", 7, "id_fields", T::TYPE_STRING, Card::repeated},
        FieldCase{"Trigger", 6, "input_schema", T::TYPE_BYTES, Card::plain},
        // Canvases, web and images.
        FieldCase{"CanvasSummary", 4, "version", T::TYPE_INT32, Card::plain},
        FieldCase{"SaveCanvasRequest", 13, "base_version", T::TYPE_INT32, Card::plain},
        FieldCase{"SaveCanvasRequest", 5, "delete_files", T::TYPE_STRING, Card::repeated},
        FieldCase{"WebSearchRequest", 3, "num_results", T::TYPE_INT32, Card::optional},
        FieldCase{"WebSearchRequest", 4, "category", T::TYPE_STRING, Card::optional},
        FieldCase{"GenerateImageRequest", 1, "session_id", T::TYPE_STRING, Card::plain},
        FieldCase{"GenerateImageRequest", 3, "size", T::TYPE_STRING, Card::optional},
        FieldCase{"GenerateImageRequest", 4, "assistant_message_id", T::TYPE_STRING, Card::plain},
        // Channels, memory, questions and the workspace.
        FieldCase{"SearchFactsRequest", 3, "limit", T::TYPE_INT32, Card::optional},
        FieldCase{"SearchFactResult", 1, "uuid", T::TYPE_STRING, Card::optional},
        FieldCase{"SearchFactResult", 7, "score", T::TYPE_DOUBLE, Card::optional},
        FieldCase{"ListChannelMessagesRequest", 3, "limit", T::TYPE_INT32, Card::plain},
        FieldCase{"AskUserRequest", 5, "questions", T::TYPE_MESSAGE, Card::repeated, "AskQuestionItem"},
        FieldCase{"AskUserRequest", 8, "card", T::TYPE_MESSAGE, Card::optional, "AskUserCard"},
        FieldCase{"WorkspaceInfo", 1, "me", T::TYPE_MESSAGE, Card::optional, "WorkspaceUser"},
        FieldCase{"GetWorkspaceInfoRequest", 1, "section", T::TYPE_STRING, Card::plain},
        FieldCase{"SetProjectInstructionsRequest", 1, "session_id", T::TYPE_STRING, Card::plain}),
    [](const testing::TestParamInfo<FieldCase>& p) {
      // Builds the readable end of the test name, such as "Session_5" for tag 5 of Session.
      // GoogleTest wants these unique and made of letters, digits and underscores, so a message
      // and tag pair may appear in only one row.
      return std::string(p.param.message) + "_" + std::to_string(p.param.tag);
    });

}  // namespace
