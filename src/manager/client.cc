#include "manager/client.h"

#include <utility>

#include "base/error.h"
#include "manager/attempt.h"
#include "manager/channel.h"
#include "manager/endpoint.h"
#include "runtime/call_starts.h"
#include "telemetry/log.h"

namespace manager::client {

namespace {
const telemetry::Logger log{"agent::manager::client"};
}  // namespace

base::Result<WorkspaceManagerClient> WorkspaceManagerClient::connect_lazy_with_token(
    std::optional<std::string_view> addr, std::string_view token_text, ClientOptions options) {
  const std::string resolved = resolve_addr(addr);
  AGENT_LOG_DEBUG(log, "building lazy workspace manager client", {{"addr", resolved}});

  TRY_ASSIGN(auto endpoint, build_endpoint(resolved, EndpointOptions{options.ca_file}));
  auto channel = create_lazy_channel(endpoint);

  const base::Clock& clock = options.clock != nullptr ? *options.clock : base::SystemClock::get();
  TRY_ASSIGN(auto token, token::WorkspaceToken::shared(token_text, clock));

  // Every call starts on this thread and completes on those: made now, they
  // are running by the time the first call is posted instead of being
  // started by that call.
  (void)runtime::call_start_thread();
  start_completion_threads();

  auto core = std::make_shared<CallCore>();
  core->channel = std::move(channel);
  core->token = token;
  core->clock = &clock;
  if (options.retry_sleep) core->sleep = std::move(options.retry_sleep);
  core->token_refresh_wait = options.token_refresh_wait;
  return WorkspaceManagerClient(std::move(core), std::move(token));
}

}  // namespace manager::client
