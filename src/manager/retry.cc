#include "manager/retry.h"

#include <string>
#include <utility>

#include "base/secrets.h"
#include "manager/attempt.h"
#include "manager/auth.h"
#include "manager/rpc_settings.h"
#include "manager/rpc_status.h"
#include "proto/codec.h"
#include "proto/workspace_manager.h"
#include "telemetry/log.h"

namespace manager::client {

namespace {

const telemetry::Logger log{"agent::manager::client"};

uint64_t elapsed_ms(const base::Clock& clock, base::SteadyTime start) {
  const auto elapsed = clock.now() - start;
  if (elapsed < base::SteadyTime::duration::zero()) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

uint64_t whole_ms(base::Nanos d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

uint64_t whole_secs(base::Nanos d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Lists the clone token of credentials the manager handed out among the
// process's secrets, so that no error or line that quotes it shows it: the
// password of the URL's user-info ("x-access-token:<token>@"), or the
// user-info itself when it is a bare token.
void note_secrets(const google::protobuf::Message& response) {
  const auto* credentials = dynamic_cast<const proto::GetGitCloneCredentialsResponse*>(&response);
  if (credentials == nullptr) return;
  for (std::string_view url : {credentials->authenticated_clone_url(), credentials->clone_url()}) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) continue;
    const std::string_view rest = url.substr(scheme + 3);
    const size_t at = rest.substr(0, rest.find('/')).rfind('@');
    if (at == std::string_view::npos) continue;
    const std::string_view user_info = rest.substr(0, at);
    const size_t colon = user_info.find(':');
    base::register_secret(colon == std::string_view::npos ? user_info : user_info.substr(colon + 1));
  }
}

}  // namespace

base::Nanos retry_delay(uint32_t attempt) {
  if (attempt == 0) return base::Nanos::zero();
  return std::chrono::duration_cast<base::Nanos>(kFirstRetryDelay) * (1u << (attempt - 1));
}

runtime::Task<base::Result<void>> unary_call(std::shared_ptr<const CallCore> core, CallParams params,
                                             const google::protobuf::Message* request,
                                             google::protobuf::Message* response) {
  const RpcSettings* method = find_rpc_settings(params.rpc);
  if (method == nullptr) co_return base::fail("unknown workspace manager rpc: " + std::string(params.rpc));

  const base::SteadyTime start = core->clock->now();
  AGENT_LOG_DEBUG(log, "workspace manager rpc start",
                  {{"rpc", params.rpc}, {"timeout_secs", whole_secs(params.timeout)}});
  const std::string body = proto::encode(*request);
  std::optional<base::GrpcStatus> last_retryable;

  for (uint32_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (attempt > 0) {
      const base::Nanos delay = retry_delay(attempt);
      log.warn("workspace manager connection lost, retrying rpc",
               {{"rpc", params.rpc},
                {"attempt", attempt},
                {"delay_ms", whole_ms(delay)},
                {"grpc_message", last_retryable ? last_retryable->message : std::string()}});
      auto pause = core->sleep(delay);
      co_await std::move(pause);
    }

    AttemptRequest attempt_request{std::string(method->path), body, {}, params.timeout};
    if (params.provenance) add_provenance(attempt_request.metadata, *params.provenance);
    auto running = run_attempt(core->channel, AuthInterceptor(core->token), std::move(attempt_request));
    AttemptOutcome outcome = co_await std::move(running);
    const uint64_t elapsed = elapsed_ms(*core->clock, start);

    if (outcome.kind == AttemptOutcome::Kind::elapsed) {
      log.warn("workspace manager rpc timeout", {{"rpc", params.rpc}, {"elapsed_ms", elapsed}});
      co_return base::fail(timeout_error());
    }

    base::GrpcStatus status;
    if (outcome.kind == AttemptOutcome::Kind::response) {
      auto decoded = proto::decode_into(outcome.body, *response);
      if (decoded) {
        note_secrets(*response);
        AGENT_LOG_DEBUG(log, "workspace manager rpc success",
                        {{"rpc", params.rpc}, {"elapsed_ms", elapsed}, {"attempt", attempt}});
        co_return base::Result<void>{};
      }
      // A reply that does not decode is the attempt's status, like any other.
      status = decoded.error().status().value_or(base::GrpcStatus{kCodeInternal, decoded.error().to_string()});
    } else {
      status = std::move(outcome.status);
    }

    if (is_retryable_rpc_error(status) && !params.no_retry && attempt + 1 < kMaxAttempts) {
      last_retryable = std::move(status);
      continue;
    }
    log.warn("workspace manager rpc failed", {{"rpc", params.rpc},
                                              {"elapsed_ms", elapsed},
                                              {"grpc_code", code_text(status.code)},
                                              {"grpc_message", status.message}});
    co_return base::fail(rpc_status_error(status, kRpcFailedContext));
  }
  // Every attempt ends above: the fourth cannot be retried.
  co_return base::fail("workspace manager rpc made no attempt");
}

runtime::Task<base::Result<void>> with_token_refresh(std::shared_ptr<const CallCore> core, std::string_view rpc,
                                                     CallOperation call) {
  const uint64_t seen_generation = core->token->generation();
  auto first_run = call();
  base::Result<void> result = co_await std::move(first_run);
  if (result || !rpc_is_unauthenticated(result.error())) co_return result;

  auto refresh = core->token->wait_for_refresh(seen_generation, core->token_refresh_wait);
  const bool refreshed = co_await std::move(refresh);
  if (!refreshed) co_return result;

  log.warn("workspace token refreshed after rejection, retrying rpc", {{"rpc", rpc}});
  auto second_run = call();
  co_return co_await std::move(second_run);
}

}  // namespace manager::client
