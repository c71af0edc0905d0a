// The 64 RPC methods of WorkspaceManagerClient. Each builds its request and
// hands it to run(), which applies the RPC's row of the settings table; the
// bodies hold no logic beyond that.
#include <utility>

#include "manager/client.h"
#include "manager/rpc_settings.h"

namespace manager::client {

namespace {

// One method call: the RPC's settings, then the token-refresh wrapper around
// the retrying call.
template <class Response, class Request>
Reply<Response> run_rpc(const std::shared_ptr<const CallCore>& core, const RpcSettings& settings, Request request,
                        std::optional<Provenance> provenance, base::Nanos timeout) {
  CallParams params{settings.rpc, timeout, !settings.retried, std::nullopt};
  if (settings.provenance) params.provenance = provenance.value_or(Provenance{});
  return detail::run_call<Response>(core, std::move(params), std::move(request), /*refresh=*/true);
}

template <class Response>
Reply<Response> fail_unknown(std::string rpc) {
  co_return base::fail("unknown workspace manager rpc: " + rpc);
}

template <class Response, class Request>
Reply<Response> run(const std::shared_ptr<const CallCore>& core, std::string_view rpc, Request request,
                    std::optional<Provenance> provenance = std::nullopt) {
  const RpcSettings* settings = find_rpc_settings(rpc);
  if (settings == nullptr) return fail_unknown<Response>(std::string(rpc));
  return run_rpc<Response>(core, *settings, std::move(request), std::move(provenance), settings->timeout());
}

}  // namespace

// Session loading.

Reply<proto::Session> WorkspaceManagerClient::get_session(std::string session_id) const {
  proto::GetSessionRequest request;
  request.set_session_id(std::move(session_id));
  return run<proto::Session>(core_, "GetSession", std::move(request));
}

Reply<proto::SessionMessages> WorkspaceManagerClient::get_session_messages(std::string session_id) const {
  proto::GetSessionRequest request;
  request.set_session_id(std::move(session_id));
  return run<proto::SessionMessages>(core_, "GetSessionMessages", std::move(request));
}

Reply<proto::SessionMessages> WorkspaceManagerClient::get_pending_messages(std::string session_id) const {
  proto::GetSessionRequest request;
  request.set_session_id(std::move(session_id));
  return run<proto::SessionMessages>(core_, "GetPendingMessages", std::move(request));
}

Reply<proto::SessionLastFileConflictsResponse> WorkspaceManagerClient::get_session_last_file_conflicts(
    std::string session_id) const {
  proto::GetSessionRequest request;
  request.set_session_id(std::move(session_id));
  return run<proto::SessionLastFileConflictsResponse>(core_, "GetSessionLastFileConflicts", std::move(request));
}

Reply<proto::GetToolCallResultResponse> WorkspaceManagerClient::get_tool_call_result(
    std::string_view tool_call_id, std::string_view session_id) const {
  proto::GetToolCallResultRequest request;
  request.set_tool_call_id(std::string(tool_call_id));
  request.set_session_id(std::string(session_id));
  return run<proto::GetToolCallResultResponse>(core_, "GetToolCallResult", std::move(request));
}

Reply<proto::AgentRun> WorkspaceManagerClient::get_agent_run(std::string session_id, std::string message_id) const {
  proto::GetAgentRunRequest request;
  request.set_session_id(std::move(session_id));
  request.set_message_id(std::move(message_id));
  return run<proto::AgentRun>(core_, "GetAgentRun", std::move(request));
}

// Model, privacy, skills and integrations.

Reply<proto::GetModelInfoResponse> WorkspaceManagerClient::get_model_info(std::string_view model) const {
  proto::GetModelInfoRequest request;
  request.set_model(std::string(model));
  return run<proto::GetModelInfoResponse>(core_, "GetModelInfo", std::move(request));
}

Reply<proto::ModelConfigResponse> WorkspaceManagerClient::get_model_config() const {
  return run<proto::ModelConfigResponse>(core_, "GetModelConfig", proto::GetModelConfigRequest());
}

namespace {
proto::PiiTextsRequest pii_request(std::vector<std::string> texts) {
  proto::PiiTextsRequest request;
  for (std::string& text : texts) request.add_texts(std::move(text));
  return request;
}
}  // namespace

Reply<proto::PiiTextsResponse> WorkspaceManagerClient::protect_pii(std::vector<std::string> texts) const {
  return run<proto::PiiTextsResponse>(core_, "ProtectPii", pii_request(std::move(texts)));
}

Reply<proto::RevealPiiResponse> WorkspaceManagerClient::reveal_pii(std::vector<std::string> texts) const {
  return run<proto::RevealPiiResponse>(core_, "RevealPii", pii_request(std::move(texts)));
}

Reply<proto::RevealPiiResponse> WorkspaceManagerClient::person_tokens(std::vector<std::string> user_ids) const {
  return run<proto::RevealPiiResponse>(core_, "PersonTokens", pii_request(std::move(user_ids)));
}

Reply<proto::GetChatObjectResponse> WorkspaceManagerClient::get_chat_object(std::string_view media_key) const {
  proto::GetChatObjectRequest request;
  request.set_media_key(std::string(media_key));
  return run<proto::GetChatObjectResponse>(core_, "GetChatObject", std::move(request));
}

Reply<proto::ListSkillsResponse> WorkspaceManagerClient::list_skills() const {
  return run<proto::ListSkillsResponse>(core_, "ListSkills", proto::ListSkillsRequest());
}

Reply<proto::DownloadSkillResponse> WorkspaceManagerClient::download_skill(std::string_view skill) const {
  proto::DownloadSkillRequest request;
  request.set_skill(std::string(skill));
  return download_skill(std::move(request));
}

Reply<proto::Connections> WorkspaceManagerClient::get_connections(std::string_view user_id,
                                                                  std::string_view project_id) const {
  proto::GetConnectionsRequest request;
  request.set_user_id(std::string(user_id));
  request.set_project_id(std::string(project_id));
  return run<proto::Connections>(core_, "GetConnections", std::move(request));
}

Reply<proto::Actions> WorkspaceManagerClient::get_actions(std::string_view provider) const {
  proto::GetActionsRequest request;
  request.set_provider(std::string(provider));
  return run<proto::Actions>(core_, "GetActions", std::move(request));
}

Reply<proto::GetProjectFilesMetadataResponse> WorkspaceManagerClient::get_project_files_metadata(
    proto::GetProjectFilesMetadataRequest request) const {
  const RpcSettings* settings = find_rpc_settings("GetProjectFilesMetadata");
  const base::Nanos timeout =
      request.include_content() ? base::saturating_seconds(settings->with_content_secs) : settings->timeout();
  return run_rpc<proto::GetProjectFilesMetadataResponse>(core_, *settings, std::move(request), std::nullopt,
                                                         timeout);
}

// Methods that take their request whole.

Reply<proto::UpdateMessageStatusResponse> WorkspaceManagerClient::update_message_status(proto::UpdateMessageStatusRequest request) const {
  return run<proto::UpdateMessageStatusResponse>(core_, "UpdateMessageStatus", std::move(request));
}

Reply<proto::FinalizeMessageResponse> WorkspaceManagerClient::finalize_message(proto::FinalizeMessageRequest request) const {
  return run<proto::FinalizeMessageResponse>(core_, "FinalizeMessage", std::move(request));
}

Reply<proto::UpdateSessionSummaryResponse> WorkspaceManagerClient::update_session_summary(proto::UpdateSessionSummaryRequest request) const {
  return run<proto::UpdateSessionSummaryResponse>(core_, "UpdateSessionSummary", std::move(request));
}

Reply<proto::AssistantMessageCreated> WorkspaceManagerClient::create_assistant_message(proto::CreateAssistantMessageRequest request) const {
  return run<proto::AssistantMessageCreated>(core_, "CreateAssistantMessage", std::move(request));
}

Reply<proto::AgentRunCreated> WorkspaceManagerClient::create_agent_run(proto::CreateAgentRunRequest request) const {
  return run<proto::AgentRunCreated>(core_, "CreateAgentRun", std::move(request));
}

Reply<proto::CreateSubagentSessionResponse> WorkspaceManagerClient::create_subagent_session(proto::CreateSubagentSessionRequest request) const {
  return run<proto::CreateSubagentSessionResponse>(core_, "CreateSubagentSession", std::move(request));
}

Reply<proto::UpsertProjectFilesMetadataResponse> WorkspaceManagerClient::upsert_project_files_metadata(proto::UpsertProjectFilesMetadataRequest request) const {
  return run<proto::UpsertProjectFilesMetadataResponse>(core_, "UpsertProjectFilesMetadata", std::move(request));
}

Reply<proto::MarkProjectFilesDeletedResponse> WorkspaceManagerClient::mark_project_files_deleted(proto::MarkProjectFilesDeletedRequest request) const {
  return run<proto::MarkProjectFilesDeletedResponse>(core_, "MarkProjectFilesDeleted", std::move(request));
}

Reply<proto::GetSessionFileStateResponse> WorkspaceManagerClient::get_session_file_state(proto::GetSessionFileStateRequest request) const {
  return run<proto::GetSessionFileStateResponse>(core_, "GetSessionFileState", std::move(request));
}

Reply<proto::GitSessionInitResponse> WorkspaceManagerClient::git_session_init(proto::GitSessionInitRequest request) const {
  return run<proto::GitSessionInitResponse>(core_, "GitSessionInit", std::move(request));
}

Reply<proto::GitSessionFinalizeResponse> WorkspaceManagerClient::git_session_finalize(proto::GitSessionFinalizeRequest request) const {
  return run<proto::GitSessionFinalizeResponse>(core_, "GitSessionFinalize", std::move(request));
}

Reply<proto::GetGitCloneCredentialsResponse> WorkspaceManagerClient::get_git_clone_credentials(proto::GetGitCloneCredentialsRequest request) const {
  return run<proto::GetGitCloneCredentialsResponse>(core_, "GetGitCloneCredentials", std::move(request));
}

Reply<proto::PublishAgentEventResponse> WorkspaceManagerClient::publish_agent_event(proto::PublishAgentEventRequest request) const {
  return run<proto::PublishAgentEventResponse>(core_, "PublishAgentEvent", std::move(request));
}

Reply<proto::AuthorizeComputerAppResult> WorkspaceManagerClient::authorize_computer_app(proto::AuthorizeComputerAppRequest request, Provenance provenance) const {
  return run<proto::AuthorizeComputerAppResult>(core_, "AuthorizeComputerApp", std::move(request), std::move(provenance));
}

Reply<proto::ListMcpToolsResult> WorkspaceManagerClient::list_mcp_tools(proto::ListMcpToolsRequest request) const {
  return run<proto::ListMcpToolsResult>(core_, "ListMCPTools", std::move(request));
}

Reply<proto::AskUserResult> WorkspaceManagerClient::ask_user_with_provenance(proto::AskUserRequest request, Provenance provenance) const {
  return run<proto::AskUserResult>(core_, "AskUser", std::move(request), std::move(provenance));
}

Reply<proto::WorkspaceInfo> WorkspaceManagerClient::get_workspace_info_with_provenance(proto::GetWorkspaceInfoRequest request, Provenance provenance) const {
  return run<proto::WorkspaceInfo>(core_, "GetWorkspaceInfo", std::move(request), std::move(provenance));
}

Reply<proto::CanvasList> WorkspaceManagerClient::list_canvases(proto::ListCanvasesRequest request) const {
  return run<proto::CanvasList>(core_, "ListCanvases", std::move(request));
}

Reply<proto::FlowCatalog> WorkspaceManagerClient::get_flow_catalog(proto::GetFlowCatalogRequest request) const {
  return run<proto::FlowCatalog>(core_, "GetFlowCatalog", std::move(request));
}

Reply<proto::FlowSummary> WorkspaceManagerClient::get_flow(proto::GetFlowRequest request) const {
  return run<proto::FlowSummary>(core_, "GetFlow", std::move(request));
}

Reply<proto::CanvasDetail> WorkspaceManagerClient::get_canvas(proto::GetCanvasRequest request) const {
  return run<proto::CanvasDetail>(core_, "GetCanvas", std::move(request));
}

Reply<proto::FlowToolResult> WorkspaceManagerClient::create_flow(proto::CreateFlowRequest request, Provenance provenance) const {
  return run<proto::FlowToolResult>(core_, "CreateFlow", std::move(request), std::move(provenance));
}

Reply<proto::FlowToolResult> WorkspaceManagerClient::update_flow(proto::UpdateFlowRequest request, Provenance provenance) const {
  return run<proto::FlowToolResult>(core_, "UpdateFlow", std::move(request), std::move(provenance));
}

Reply<proto::FlowTriggerTest> WorkspaceManagerClient::test_flow_trigger(proto::TestFlowTriggerRequest request) const {
  return run<proto::FlowTriggerTest>(core_, "TestFlowTrigger", std::move(request));
}

Reply<proto::ProjectMessages> WorkspaceManagerClient::list_channel_messages(proto::ListChannelMessagesRequest request, Provenance provenance) const {
  return run<proto::ProjectMessages>(core_, "ListChannelMessages", std::move(request), std::move(provenance));
}

Reply<proto::ProjectMessages> WorkspaceManagerClient::list_project_messages(proto::ListProjectMessagesRequest request, Provenance provenance) const {
  return run<proto::ProjectMessages>(core_, "ListProjectMessages", std::move(request), std::move(provenance));
}

Reply<proto::RunActionResult> WorkspaceManagerClient::run_action_with_provenance(proto::RunActionRequest request, Provenance provenance) const {
  return run<proto::RunActionResult>(core_, "RunAction", std::move(request), std::move(provenance));
}

Reply<proto::ScheduleCreated> WorkspaceManagerClient::create_schedule(proto::CreateScheduleRequest request, Provenance provenance) const {
  return run<proto::ScheduleCreated>(core_, "CreateSchedule", std::move(request), std::move(provenance));
}

Reply<proto::ScheduleCreated> WorkspaceManagerClient::update_schedule(proto::UpdateScheduleRequest request) const {
  return run<proto::ScheduleCreated>(core_, "UpdateSchedule", std::move(request));
}

Reply<proto::ScheduleDeleted> WorkspaceManagerClient::delete_schedule(proto::DeleteScheduleRequest request) const {
  return run<proto::ScheduleDeleted>(core_, "DeleteSchedule", std::move(request));
}

Reply<proto::CanvasToolResult> WorkspaceManagerClient::save_canvas(proto::SaveCanvasRequest request) const {
  return run<proto::CanvasToolResult>(core_, "SaveCanvas", std::move(request));
}

Reply<proto::WebFetchResponse> WorkspaceManagerClient::webfetch(proto::WebFetchRequest request) const {
  return run<proto::WebFetchResponse>(core_, "WebFetch", std::move(request));
}

Reply<proto::CallMcpToolResult> WorkspaceManagerClient::call_mcp_tool(proto::CallMcpToolRequest request) const {
  return run<proto::CallMcpToolResult>(core_, "CallMCPTool", std::move(request));
}

Reply<proto::WebSearchResponse> WorkspaceManagerClient::websearch(proto::WebSearchRequest request) const {
  return run<proto::WebSearchResponse>(core_, "WebSearch", std::move(request));
}

Reply<proto::GitHubQueryResponse> WorkspaceManagerClient::github_query(proto::GitHubQueryRequest request) const {
  return run<proto::GitHubQueryResponse>(core_, "GitHubQuery", std::move(request));
}

Reply<proto::SearchFactsResponse> WorkspaceManagerClient::search_facts(proto::SearchFactsRequest request) const {
  return run<proto::SearchFactsResponse>(core_, "SearchFacts", std::move(request));
}

Reply<proto::ProjectMessagePosted> WorkspaceManagerClient::post_project_message(proto::PostProjectMessageRequest request, Provenance provenance) const {
  return run<proto::ProjectMessagePosted>(core_, "PostProjectMessage", std::move(request), std::move(provenance));
}

Reply<proto::DownloadSkillResponse> WorkspaceManagerClient::download_skill(proto::DownloadSkillRequest request) const {
  return run<proto::DownloadSkillResponse>(core_, "DownloadSkill", std::move(request));
}

Reply<proto::GenerateImageResponse> WorkspaceManagerClient::generate_image(proto::GenerateImageRequest request) const {
  return run<proto::GenerateImageResponse>(core_, "GenerateImage", std::move(request));
}

Reply<proto::AuthorizeMcpToolResult> WorkspaceManagerClient::authorize_mcp_tool(proto::AuthorizeMcpToolRequest request, Provenance provenance) const {
  return run<proto::AuthorizeMcpToolResult>(core_, "AuthorizeMcpTool", std::move(request), std::move(provenance));
}

Reply<proto::SearchConnectorsResult> WorkspaceManagerClient::search_connectors(proto::SearchConnectorsRequest request) const {
  return run<proto::SearchConnectorsResult>(core_, "SearchConnectors", std::move(request));
}

Reply<proto::RequestClientToolResult> WorkspaceManagerClient::request_client_tool(proto::RequestClientToolRequest request, Provenance provenance) const {
  return run<proto::RequestClientToolResult>(core_, "RequestClientTool", std::move(request), std::move(provenance));
}

Reply<proto::SetProjectInstructionsResponse> WorkspaceManagerClient::set_project_instructions(proto::SetProjectInstructionsRequest request) const {
  return run<proto::SetProjectInstructionsResponse>(core_, "SetProjectInstructions", std::move(request));
}

Reply<proto::WaitForToolCallDecisionResponse> WorkspaceManagerClient::wait_for_tool_call_decision(proto::WaitForToolCallDecisionRequest request) const {
  return run<proto::WaitForToolCallDecisionResponse>(core_, "WaitForToolCallDecision", std::move(request));
}

Reply<proto::Channels> WorkspaceManagerClient::list_channels(proto::ListChannelsRequest request, Provenance provenance) const {
  return run<proto::Channels>(core_, "ListChannels", std::move(request), std::move(provenance));
}

Reply<proto::FlowList> WorkspaceManagerClient::list_flows(proto::ListFlowsRequest request) const {
  return run<proto::FlowList>(core_, "ListFlows", std::move(request));
}

Reply<proto::Triggers> WorkspaceManagerClient::get_triggers(proto::GetTriggersRequest request) const {
  return run<proto::Triggers>(core_, "GetTriggers", std::move(request));
}

Reply<proto::Schedules> WorkspaceManagerClient::get_schedules(proto::GetSchedulesRequest request) const {
  return run<proto::Schedules>(core_, "GetSchedules", std::move(request));
}

}  // namespace manager::client
