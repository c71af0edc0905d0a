// WorkspaceManagerClient: the one client of agent.WorkspaceManager, shared by
// every subsystem. It holds the lazily connected channel and the workspace
// token, and offers one method per RPC of the RPC list (rpcs.def); each
// method runs its RPC with that RPC's row of the call settings
// (rpc_settings.h), through the retrying call and the token-refresh wrapper
// (retry.h), and hands back the decoded answer whole or the error of the
// call. The methods interpret nothing.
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

  // Every RPC of the list (rpcs.def) whose form is `request` or
  // `provenance`: `Reply<proto::Response> method(proto::Request) const`, or
  // with a trailing `Provenance` for the second form, for example
  //   Reply<proto::PublishAgentEventResponse> publish_agent_event(proto::PublishAgentEventRequest) const;
  //   Reply<proto::AskUserResult> ask_user_with_provenance(proto::AskUserRequest, Provenance) const;
#define AGENT_RPC_DECLARE_request(method, Request, Response) \
  Reply<proto::Response> method(proto::Request request) const;
#define AGENT_RPC_DECLARE_provenance(method, Request, Response) \
  Reply<proto::Response> method(proto::Request request, Provenance provenance) const;
#define AGENT_RPC_DECLARE_custom(method, Request, Response)
#define AGENT_RPC(name, Request, Response, method, timeout, retry, form) \
  AGENT_RPC_DECLARE_##form(method, Request, Response)
#include "manager/rpcs.def"
#undef AGENT_RPC
#undef AGENT_RPC_DECLARE_request
#undef AGENT_RPC_DECLARE_provenance
#undef AGENT_RPC_DECLARE_custom

  // The `custom` RPCs, which build their request from plain arguments.

  // Session loading.
  Reply<proto::Session> get_session(std::string session_id) const;
  Reply<proto::SessionMessages> get_session_messages(std::string session_id) const;
  Reply<proto::SessionMessages> get_pending_messages(std::string session_id) const;
  Reply<proto::SessionLastFileConflictsResponse> get_session_last_file_conflicts(std::string session_id) const;
  Reply<proto::GetToolCallResultResponse> get_tool_call_result(std::string_view tool_call_id,
                                                               std::string_view session_id) const;
  Reply<proto::AgentRun> get_agent_run(std::string session_id, std::string message_id) const;

  // Model, privacy, skills and integrations.
  Reply<proto::GetModelInfoResponse> get_model_info(std::string_view model) const;
  Reply<proto::ModelConfigResponse> get_model_config() const;
  Reply<proto::PiiTextsResponse> protect_pii(std::vector<std::string> texts) const;
  Reply<proto::RevealPiiResponse> reveal_pii(std::vector<std::string> texts) const;
  Reply<proto::RevealPiiResponse> person_tokens(std::vector<std::string> user_ids) const;
  Reply<proto::GetChatObjectResponse> get_chat_object(std::string_view media_key) const;
  Reply<proto::ListSkillsResponse> list_skills() const;
  // DownloadSkill for one skill by name; the whole request form comes from the list.
  Reply<proto::DownloadSkillResponse> download_skill(std::string_view skill) const;
  Reply<proto::Connections> get_connections(std::string_view user_id, std::string_view project_id) const;
  Reply<proto::Actions> get_actions(std::string_view provider) const;

  // Project files: 60 s per attempt when the request asks for content, 10 s
  // otherwise.
  Reply<proto::GetProjectFilesMetadataResponse> get_project_files_metadata(
      proto::GetProjectFilesMetadataRequest request) const;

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
  CallOperation once = [core, params, &request, &response]() { return unary_call(core, params, &request, &response); };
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
Reply<Response> WorkspaceManagerClient::call_with_provenance(std::string_view rpc, base::Nanos timeout, bool no_retry,
                                                             Request request, Provenance provenance) const {
  return detail::run_call<Response, Request>(core_, CallParams{rpc, timeout, no_retry, std::move(provenance)},
                                             std::move(request), /*refresh=*/false);
}

}  // namespace manager::client

namespace manager {
using client::WorkspaceManagerClient;
}  // namespace manager
