// The RPC methods of WorkspaceManagerClient. Those of the `request` and
// `provenance` forms are written out from the RPC list; the `custom` ones
// below build their request from their arguments. Every body hands the
// request to run(), which applies the RPC's row of the settings table; none
// holds logic beyond that.
#include <utility>

#include "manager/client.h"
#include "manager/rpc_settings.h"

namespace manager::client {

namespace {

// The message types of each RPC, from the list, so a hand-written body cannot
// pair an RPC with the wrong reply.
template <Rpc rpc>
struct RpcMessages;
// Turns each row of the list into one specialisation. The primary template is only declared, so
// using an RPC that has no row fails to compile. The columns for method, timeout, retry and form
// play no part here.
#define AGENT_RPC(name, Request, Response, method, timeout, retry, form) \
  template <>                                                            \
  struct RpcMessages<Rpc::name> {                                        \
    using request = proto::Request;                                      \
    using response = proto::Response;                                    \
  };
#include "manager/rpcs.def"
#undef AGENT_RPC

template <Rpc rpc>
using ResponseOf = typename RpcMessages<rpc>::response;
template <Rpc rpc>
using RequestOf = typename RpcMessages<rpc>::request;

// One method call: the RPC's settings, then the token-refresh wrapper around
// the retrying call. A plain RPC ignores `provenance`; one that carries
// provenance sends empty ids when it has none.
template <Rpc rpc>
Reply<ResponseOf<rpc>> run(const std::shared_ptr<const CallCore>& core, RequestOf<rpc> request,
                           std::optional<Provenance> provenance = std::nullopt,
                           std::optional<base::Nanos> timeout = std::nullopt) {
  // The row decides the time limit, the retries and the provenance, so changing one of these for
  // an RPC needs no change to its method.
  const RpcSettings& settings = settings_of(rpc);
  // A timeout given by the caller wins over the row's. The row's limit is asked for on each call,
  // which lets a limit that comes from the environment change after the client was built. The
  // third value is the opposite of the row's flag: a retried RPC passes false.
  CallParams params{settings.rpc, timeout.value_or(settings.timeout.get()), !settings.retried, std::nullopt};
  // Leaving nullopt and setting an empty Provenance differ: the first sends no id entries at all,
  // the second sends both with empty values.
  if (settings.provenance) params.provenance = provenance.value_or(Provenance{});
  return detail::run_call<ResponseOf<rpc>>(core, std::move(params), std::move(request), /*refresh=*/true);
}

}  // namespace

// Body for rows whose form is `request`: the caller fills in the whole message and no provenance
// can be given.
#define AGENT_RPC_DEFINE_request(name, method)                                                      \
  Reply<ResponseOf<Rpc::name>> WorkspaceManagerClient::method(RequestOf<Rpc::name> request) const { \
    return run<Rpc::name>(core_, std::move(request));                                               \
  }
// Body for rows whose form is `provenance`. The form only shapes the signature; whether the ids
// are sent is decided in run() by the RPC's settings.
#define AGENT_RPC_DEFINE_provenance(name, method)                                                                  \
  Reply<ResponseOf<Rpc::name>> WorkspaceManagerClient::method(RequestOf<Rpc::name> request, Provenance provenance) \
      const {                                                                                                      \
    return run<Rpc::name>(core_, std::move(request), std::move(provenance));                                       \
  }
// Expands to nothing, so an RPC of this form has no body until one is written by hand below.
#define AGENT_RPC_DEFINE_custom(name, method)
// Pastes the form column onto the macro name to choose a body: a row with form `request` becomes
// AGENT_RPC_DEFINE_request(name, method). A new form therefore needs a macro of its own, defined
// before the list is included.
#define AGENT_RPC(name, Request, Response, method, timeout, retry, form) AGENT_RPC_DEFINE_##form(name, method)
#include "manager/rpcs.def"
#undef AGENT_RPC
#undef AGENT_RPC_DEFINE_request
#undef AGENT_RPC_DEFINE_provenance
#undef AGENT_RPC_DEFINE_custom

// Session loading.

namespace {
// The four session loaders below share this request type and differ only in the Rpc they name.
proto::GetSessionRequest session_request(std::string session_id) {
  proto::GetSessionRequest request;
  request.set_session_id(std::move(session_id));
  return request;
}
}  // namespace

Reply<proto::Session> WorkspaceManagerClient::get_session(std::string session_id) const {
  return run<Rpc::GetSession>(core_, session_request(std::move(session_id)));
}

Reply<proto::SessionMessages> WorkspaceManagerClient::get_session_messages(std::string session_id) const {
  return run<Rpc::GetSessionMessages>(core_, session_request(std::move(session_id)));
}

// The request and reply types are the same as for get_session_messages, so the compiler would
// accept either Rpc here. Only the name in the template argument keeps the two apart.
Reply<proto::SessionMessages> WorkspaceManagerClient::get_pending_messages(std::string session_id) const {
  return run<Rpc::GetPendingMessages>(core_, session_request(std::move(session_id)));
}

Reply<proto::SessionLastFileConflictsResponse> WorkspaceManagerClient::get_session_last_file_conflicts(
    std::string session_id) const {
  return run<Rpc::GetSessionLastFileConflicts>(core_, session_request(std::move(session_id)));
}

Reply<proto::GetToolCallResultResponse> WorkspaceManagerClient::get_tool_call_result(
    std::string_view tool_call_id, std::string_view session_id) const {
  proto::GetToolCallResultRequest request;
  // This is a plain function, not a coroutine: the views are copied into the request before it
  // returns, so the caller's strings need not live until the reply is awaited.
  request.set_tool_call_id(std::string(tool_call_id));
  request.set_session_id(std::string(session_id));
  return run<Rpc::GetToolCallResult>(core_, std::move(request));
}

Reply<proto::AgentRun> WorkspaceManagerClient::get_agent_run(std::string session_id, std::string message_id) const {
  proto::GetAgentRunRequest request;
  // An empty id stays at the field's default and is not written to the wire, so the manager cannot
  // tell it from one that was never set.
  request.set_session_id(std::move(session_id));
  request.set_message_id(std::move(message_id));
  return run<Rpc::GetAgentRun>(core_, std::move(request));
}

// Model, privacy, skills and integrations.

Reply<proto::GetModelInfoResponse> WorkspaceManagerClient::get_model_info(std::string_view model) const {
  proto::GetModelInfoRequest request;
  request.set_model(std::string(model));
  return run<Rpc::GetModelInfo>(core_, std::move(request));
}

Reply<proto::ModelConfigResponse> WorkspaceManagerClient::get_model_config() const {
  return run<Rpc::GetModelConfig>(core_, proto::GetModelConfigRequest());
}

namespace {
// Keeps the order and any duplicates, so {"b", "a"} is sent as b, then a. The strings are moved
// out one by one, which is why the loop takes them by non-const reference.
proto::PiiTextsRequest pii_request(std::vector<std::string> texts) {
  proto::PiiTextsRequest request;
  for (std::string& text : texts) request.add_texts(std::move(text));
  return request;
}
}  // namespace

Reply<proto::PiiTextsResponse> WorkspaceManagerClient::protect_pii(std::vector<std::string> texts) const {
  return run<Rpc::ProtectPii>(core_, pii_request(std::move(texts)));
}

Reply<proto::RevealPiiResponse> WorkspaceManagerClient::reveal_pii(std::vector<std::string> texts) const {
  return run<Rpc::RevealPii>(core_, pii_request(std::move(texts)));
}

// User ids travel in the same `texts` field as the texts of reveal_pii, and the reply type is
// shared too, so only the Rpc name separates the two calls.
Reply<proto::RevealPiiResponse> WorkspaceManagerClient::person_tokens(std::vector<std::string> user_ids) const {
  return run<Rpc::PersonTokens>(core_, pii_request(std::move(user_ids)));
}

Reply<proto::GetChatObjectResponse> WorkspaceManagerClient::get_chat_object(std::string_view media_key) const {
  proto::GetChatObjectRequest request;
  request.set_media_key(std::string(media_key));
  return run<Rpc::GetChatObject>(core_, std::move(request));
}

Reply<proto::ListSkillsResponse> WorkspaceManagerClient::list_skills() const {
  return run<Rpc::ListSkills>(core_, proto::ListSkillsRequest());
}

Reply<proto::DownloadSkillResponse> WorkspaceManagerClient::download_skill(std::string_view skill) const {
  proto::DownloadSkillRequest request;
  request.set_skill(std::string(skill));
  // Not a recursion: the argument is a request message, which picks the overload generated from
  // the list. That one moves it on to run().
  return download_skill(std::move(request));
}

Reply<proto::Connections> WorkspaceManagerClient::get_connections(std::string_view user_id,
                                                                  std::string_view project_id) const {
  proto::GetConnectionsRequest request;
  request.set_user_id(std::string(user_id));
  request.set_project_id(std::string(project_id));
  return run<Rpc::GetConnections>(core_, std::move(request));
}

Reply<proto::Actions> WorkspaceManagerClient::get_actions(std::string_view provider) const {
  proto::GetActionsRequest request;
  request.set_provider(std::string(provider));
  return run<Rpc::GetActions>(core_, std::move(request));
}

// Project files.

namespace {
// Fetching file contents may take far longer than listing metadata.
constexpr uint64_t kWithContentSecs = 60;
}  // namespace

Reply<proto::GetProjectFilesMetadataResponse> WorkspaceManagerClient::get_project_files_metadata(
    proto::GetProjectFilesMetadataRequest request) const {
  std::optional<base::Nanos> timeout;
  // The flag must be read before the request is moved into run(). Without content the timeout
  // stays nullopt and the row's own limit applies; with content the limit is 60 seconds.
  if (request.include_content()) timeout = base::saturating_seconds(kWithContentSecs);
  return run<Rpc::GetProjectFilesMetadata>(core_, std::move(request), std::nullopt, timeout);
}

}  // namespace manager::client
