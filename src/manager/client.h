// WorkspaceManagerClient: the one client of agent.WorkspaceManager, shared by
// every subsystem. It holds the lazily connected channel and the workspace
// token, and offers one method per RPC; each method runs its RPC with that
// RPC's row of the call settings (rpc_settings.h), through the retrying call
// and the token-refresh wrapper (retry.h), and hands back the decoded answer
// whole or the error of the call. The methods interpret nothing.
//
// A cheap copyable handle: copies share the channel and the token. Methods may
// be called from any task on the loop, concurrently; each returns a coroutine
// to await there. Construction performs no network I/O.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "manager/metadata.h"
#include "manager/retry.h"
#include "manager/token.h"
#include "proto/workspace_manager.h"
#include "runtime/task.h"

namespace manager::client {

template <class Response>
using Reply = runtime::Task<base::Result<Response>>;

// Seams for tests; the defaults are what the process uses.
struct ClientOptions {
  // Trust exactly these PEM roots for TLS instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  // Stamps elapsed_ms and the token's rejection throttle; the system clock
  // when null. Must outlive the client.
  const base::Clock* clock = nullptr;
  // How a call waits between attempts (runtime::sleep_for when empty).
  RetrySleep retry_sleep;
  base::Nanos token_refresh_wait = kTokenRefreshWait;
};

class WorkspaceManagerClient {
 public:
  // Resolves the address, builds the endpoint and the channel (lazy: no
  // connection yet) and the shared token. Fails on an unusable address, a
  // TLS set-up failure, or a token text that breaks the token rule.
  static base::Result<WorkspaceManagerClient> connect_lazy_with_token(std::optional<std::string_view> addr,
                                                                      std::string_view token,
                                                                      ClientOptions options = {});

  // The shared token: the host's replacements go here (set), and so does the
  // rejection callback (set_on_rejected).
  const std::shared_ptr<token::WorkspaceToken>& token() const { return token_; }

  // One run of the retrying call with explicit settings, without the token
  // refresh; call_with_provenance adds the provenance metadata.
  template <class Response, class Request>
  Reply<Response> call(std::string_view rpc, base::Nanos timeout, bool no_retry, Request request) const;
  template <class Response, class Request>
  Reply<Response> call_with_provenance(std::string_view rpc, base::Nanos timeout, bool no_retry, Request request,
                                       Provenance provenance) const;

  // Session loading.
  Reply<proto::Session> get_session(std::string session_id) const;
  Reply<proto::SessionMessages> get_session_messages(std::string session_id) const;
  Reply<proto::SessionMessages> get_pending_messages(std::string session_id) const;
  Reply<proto::SessionLastFileConflictsResponse> get_session_last_file_conflicts(std::string session_id) const;
  Reply<proto::GetToolCallResultResponse> get_tool_call_result(std::string_view tool_call_id,
                                                               std::string_view session_id) const;
  Reply<proto::AgentRun> get_agent_run(std::string session_id, std::string message_id) const;

  // Message status, finalisation and summary.
  Reply<proto::UpdateMessageStatusResponse> update_message_status(proto::UpdateMessageStatusRequest request) const;
  Reply<proto::FinalizeMessageResponse> finalize_message(proto::FinalizeMessageRequest request) const;
  Reply<proto::UpdateSessionSummaryResponse> update_session_summary(proto::UpdateSessionSummaryRequest request) const;

  // Assistant message, agent run and sub-agent session.
  Reply<proto::AssistantMessageCreated> create_assistant_message(proto::CreateAssistantMessageRequest request) const;
  Reply<proto::AgentRunCreated> create_agent_run(proto::CreateAgentRunRequest request) const;
  Reply<proto::CreateSubagentSessionResponse> create_subagent_session(proto::CreateSubagentSessionRequest request) const;

  // Model, privacy, skills and integrations.
  Reply<proto::GetModelInfoResponse> get_model_info(std::string_view model) const;
  Reply<proto::ModelConfigResponse> get_model_config() const;
  Reply<proto::PiiTextsResponse> protect_pii(std::vector<std::string> texts) const;
  Reply<proto::RevealPiiResponse> reveal_pii(std::vector<std::string> texts) const;
  Reply<proto::RevealPiiResponse> person_tokens(std::vector<std::string> user_ids) const;
  Reply<proto::GetChatObjectResponse> get_chat_object(std::string_view media_key) const;
  Reply<proto::ListSkillsResponse> list_skills() const;
  Reply<proto::DownloadSkillResponse> download_skill(std::string_view skill) const;
  Reply<proto::Connections> get_connections(std::string_view user_id, std::string_view project_id) const;
  Reply<proto::Actions> get_actions(std::string_view provider) const;

  // Project files and git. get_project_files_metadata allows 60 s per
  // attempt when the request asks for content, 10 s otherwise.
  Reply<proto::GetProjectFilesMetadataResponse> get_project_files_metadata(proto::GetProjectFilesMetadataRequest request) const;
  Reply<proto::UpsertProjectFilesMetadataResponse> upsert_project_files_metadata(proto::UpsertProjectFilesMetadataRequest request) const;
  Reply<proto::MarkProjectFilesDeletedResponse> mark_project_files_deleted(proto::MarkProjectFilesDeletedRequest request) const;
  Reply<proto::GetSessionFileStateResponse> get_session_file_state(proto::GetSessionFileStateRequest request) const;
  Reply<proto::GitSessionInitResponse> git_session_init(proto::GitSessionInitRequest request) const;
  Reply<proto::GitSessionFinalizeResponse> git_session_finalize(proto::GitSessionFinalizeRequest request) const;
  Reply<proto::GetGitCloneCredentialsResponse> get_git_clone_credentials(proto::GetGitCloneCredentialsRequest request) const;

  // Event publishing and the tool side.
  Reply<proto::PublishAgentEventResponse> publish_agent_event(proto::PublishAgentEventRequest request) const;
  Reply<proto::AuthorizeComputerAppResult> authorize_computer_app(proto::AuthorizeComputerAppRequest request, Provenance provenance) const;
  Reply<proto::ListMcpToolsResult> list_mcp_tools(proto::ListMcpToolsRequest request) const;
  Reply<proto::AskUserResult> ask_user_with_provenance(proto::AskUserRequest request, Provenance provenance) const;
  Reply<proto::WorkspaceInfo> get_workspace_info_with_provenance(proto::GetWorkspaceInfoRequest request, Provenance provenance) const;

  // Tool backends.
  Reply<proto::CanvasList> list_canvases(proto::ListCanvasesRequest request) const;
  Reply<proto::FlowCatalog> get_flow_catalog(proto::GetFlowCatalogRequest request) const;
  Reply<proto::FlowSummary> get_flow(proto::GetFlowRequest request) const;
  Reply<proto::CanvasDetail> get_canvas(proto::GetCanvasRequest request) const;
  Reply<proto::FlowToolResult> create_flow(proto::CreateFlowRequest request, Provenance provenance) const;
  Reply<proto::FlowToolResult> update_flow(proto::UpdateFlowRequest request, Provenance provenance) const;
  Reply<proto::FlowTriggerTest> test_flow_trigger(proto::TestFlowTriggerRequest request) const;
  Reply<proto::ProjectMessages> list_channel_messages(proto::ListChannelMessagesRequest request, Provenance provenance) const;
  Reply<proto::ProjectMessages> list_project_messages(proto::ListProjectMessagesRequest request, Provenance provenance) const;
  Reply<proto::RunActionResult> run_action_with_provenance(proto::RunActionRequest request, Provenance provenance) const;
  Reply<proto::ScheduleCreated> create_schedule(proto::CreateScheduleRequest request, Provenance provenance) const;
  Reply<proto::ScheduleCreated> update_schedule(proto::UpdateScheduleRequest request) const;
  Reply<proto::ScheduleDeleted> delete_schedule(proto::DeleteScheduleRequest request) const;
  Reply<proto::CanvasToolResult> save_canvas(proto::SaveCanvasRequest request) const;
  Reply<proto::WebFetchResponse> webfetch(proto::WebFetchRequest request) const;
  Reply<proto::CallMcpToolResult> call_mcp_tool(proto::CallMcpToolRequest request) const;
  Reply<proto::WebSearchResponse> websearch(proto::WebSearchRequest request) const;
  Reply<proto::GitHubQueryResponse> github_query(proto::GitHubQueryRequest request) const;
  Reply<proto::SearchFactsResponse> search_facts(proto::SearchFactsRequest request) const;
  Reply<proto::ProjectMessagePosted> post_project_message(proto::PostProjectMessageRequest request, Provenance provenance) const;
  Reply<proto::DownloadSkillResponse> download_skill(proto::DownloadSkillRequest request) const;
  Reply<proto::GenerateImageResponse> generate_image(proto::GenerateImageRequest request) const;
  Reply<proto::AuthorizeMcpToolResult> authorize_mcp_tool(proto::AuthorizeMcpToolRequest request, Provenance provenance) const;
  Reply<proto::SearchConnectorsResult> search_connectors(proto::SearchConnectorsRequest request) const;
  Reply<proto::RequestClientToolResult> request_client_tool(proto::RequestClientToolRequest request, Provenance provenance) const;
  Reply<proto::SetProjectInstructionsResponse> set_project_instructions(proto::SetProjectInstructionsRequest request) const;
  Reply<proto::WaitForToolCallDecisionResponse> wait_for_tool_call_decision(proto::WaitForToolCallDecisionRequest request) const;
  Reply<proto::Channels> list_channels(proto::ListChannelsRequest request, Provenance provenance) const;
  Reply<proto::FlowList> list_flows(proto::ListFlowsRequest request) const;
  Reply<proto::Triggers> get_triggers(proto::GetTriggersRequest request) const;
  Reply<proto::Schedules> get_schedules(proto::GetSchedulesRequest request) const;

 private:
  WorkspaceManagerClient(std::shared_ptr<const CallCore> core, std::shared_ptr<token::WorkspaceToken> token)
      : core_(std::move(core)), token_(std::move(token)) {}

  std::shared_ptr<const CallCore> core_;
  std::shared_ptr<token::WorkspaceToken> token_;
};

namespace detail {

// The coroutine behind every call: the frame owns the request and the
// response for the whole call. `refresh` wraps the retrying call in the
// token-refresh step, as the RPC methods do; call() goes without it.
template <class Response, class Request>
Reply<Response> run_call(std::shared_ptr<const CallCore> core, CallParams params, Request request, bool refresh) {
  Response response;
  CallOperation once = [core, params, &request, &response]() {
    return unary_call(core, params, &request, &response);
  };
  base::Result<void> done;
  if (refresh) {
    auto refreshing = with_token_refresh(core, params.rpc, std::move(once));
    done = co_await std::move(refreshing);
  } else {
    auto running = once();
    done = co_await std::move(running);
  }
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return response;
}

}  // namespace detail

template <class Response, class Request>
Reply<Response> WorkspaceManagerClient::call(std::string_view rpc, base::Nanos timeout, bool no_retry,
                                             Request request) const {
  return detail::run_call<Response, Request>(core_, CallParams{rpc, timeout, no_retry, std::nullopt},
                                             std::move(request), /*refresh=*/false);
}

template <class Response, class Request>
Reply<Response> WorkspaceManagerClient::call_with_provenance(std::string_view rpc, base::Nanos timeout,
                                                             bool no_retry, Request request,
                                                             Provenance provenance) const {
  return detail::run_call<Response, Request>(core_, CallParams{rpc, timeout, no_retry, std::move(provenance)},
                                             std::move(request), /*refresh=*/false);
}

}  // namespace manager::client

namespace manager {
using client::WorkspaceManagerClient;
}  // namespace manager
