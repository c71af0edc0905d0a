#include "main/stdin_agent.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"
#include "computer_use/host_connection.h"
#include "config/llm_key.h"
#include "main/checkpoint_flush.h"
#include "main/control_loop.h"
#include "main/line_reader.h"
#include "main/process_targets.h"
#include "manager/client.h"
#include "manager/endpoint.h"
#include "mcp/local_http_transport.h"
#include "telemetry/log.h"
#include "telemetry/stdout_writer.h"

namespace stdin_agent {
namespace {

const telemetry::Logger log{"agent::stdin_agent"};

}  // namespace

void notify_workspace_token_expired() {
  log.warn("workspace token rejected, requesting refresh from host");
  base::Json notice = base::Json::object();
  notice["type"] = "workspace_token_expired";
  telemetry::write_stdout_line(base::to_compact(notice));
}

base::Result<void> run_stdin_agent(runtime::EventLoop& loop, const RunnerSetup& setup) {
  // Checked as it is; the token itself trims and validates the text, and an
  // empty one passes here.
  const std::optional<std::string> token = base::utf8_env("WORKSPACE_TOKEN");
  if (!token) return base::fail("WORKSPACE_TOKEN environment variable is required");
  // The model key is among the process's secrets from the start, not only
  // once a first run reads it: a peer may echo it before then.
  (void)config::llm_key::process_state();
  // So are the hosts' tokens of the environment; a state file's is listed
  // when it is read.
  computer_use::register_env_token();
  mcp::register_browser_env_token();

  // Resolved once, here: the start line names the address the client dials,
  // a fallback variable's or the default when WORKSPACE_RPC_ADDR is unset.
  const std::optional<std::string> given = base::utf8_env("WORKSPACE_RPC_ADDR");
  const std::string addr = manager::client::resolve_addr(given);
  log.info("starting local agent (stdin mode)", {{"workspace_rpc_addr", addr}});

  TRY_ASSIGN(auto client, manager::WorkspaceManagerClient::connect_lazy_with_token(addr, *token));
  client.token()->set_on_rejected(notify_workspace_token_expired);

  ProcessControlTargets targets = ProcessControlTargets::create(loop.executor(), client, setup);
  log.info("local agent ready, listening on stdin for pings");

  {
    LineReader input(STDIN_FILENO);
    serve_control_lines(loop, input, targets);
  }

  try {
    loop.block_on([&client] { return flush_open_checkpoints_on_shutdown(client); });
  } catch (const std::exception& e) {
    // The flush logs its own failures; this is a fault in it, and the exit
    // must still happen.
    log.error("shutdown: pause checkpoint flush failed", {{"error", e.what()}});
  }
  log.info("local agent stdin closed, exiting");
  return {};
}

}  // namespace stdin_agent
