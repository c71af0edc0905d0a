// The life of the agent process: prepares it (TLS, .env, logging, error
// tracking, the event loop), serves the host's control lines until standard
// input closes, then shuts down in order.

#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "agent/tool_media/store.h"
#include "base/error.h"
#include "base/heap.h"
#include "base/utf8.h"
#include "config/dotenv.h"
#include "main/exit_report.h"
#include "main/process_main.h"
#include "main/stdin_agent.h"
#include "main/tls.h"
#include "proto/codec.h"
#include "proto/workspace_manager.h"
#include "runtime/blocking.h"
#include "runtime/loop.h"
#include "telemetry/grpc_log.h"
#include "telemetry/log.h"
#include "tracker/tracker.h"
#include "tracker/tracker_layer.h"

namespace {

const telemetry::Logger entry_log{"agent"};

constexpr int kExitFailure = 1;
constexpr int kExitNoLogging = 101;

// How long blocking work already running may hold up the exit.
constexpr auto kBlockingPoolGrace = std::chrono::seconds(10);

// "Error: ..." on standard error, the last word of a failed start-up.
int fail_with(const base::Error& error) {
  const std::string line = stdin_agent::exit_error_line(error) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return kExitFailure;
}

}  // namespace

constexpr std::chrono::seconds kToolMediaMaxAge{3600};

namespace stdin_agent {

int run_agent_process(const RunnerSetup& setup) {
  // Before any thread exists (base/heap.h says why).
  base::tune_heap();
  // Writing to a host that went away must be an error, not our death. No
  // other signal is handled: an interrupt ends the process at once.
  std::signal(SIGPIPE, SIG_IGN);
  // Our /proc entries (environ holds the workspace token and the model key)
  // become root's alone, and no process of our user may trace us; the
  // sanitizers' leak check makes itself dumpable while it runs.
  const bool non_dumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;

  stdin_agent::ensure_crypto_provider();
  // Before any thread exists: this sets environment variables.
  const config::dotenv::Outcome dotenv = config::dotenv::load_from_cwd();

  if (auto installed = telemetry::init_logging({.layer = tracker::tracing_layer()}); !installed) {
    const std::string line = installed.error().to_string() + "\n";
    std::fputs(line.c_str(), stderr);
    return kExitNoLogging;
  }
  telemetry::route_grpc_logging();
  proto::route_protobuf_logs();
  if (!non_dumpable) entry_log.warn("could not make the process non-dumpable");
  for (const config::dotenv::PassedOver& passed : dotenv.passed_over) {
    entry_log.warn("a .env that is not safe to load was passed over",
                   {{"file", base::make_valid_utf8(passed.file.native())}, {"reason", passed.reason}});
  }
  if (dotenv.stopped) {
    entry_log.warn("a .env line is not an assignment; the lines after it were not loaded",
                   {{"file", base::make_valid_utf8(dotenv.stopped->file.native())}, {"line", dotenv.stopped->line}});
  }

  std::optional<tracker::TrackerGuard> tracking = tracker::init();

  std::optional<runtime::EventLoop> loop;
  try {
    loop.emplace();
  } catch (const std::exception& e) {
    tracking.reset();
    return fail_with(base::Error(std::string("failed to build the runtime: ") + e.what()));
  }

  // Screenshots an earlier process left behind; before the first control line.
  if (const size_t removed = agent::tool_media::store::purge_expired_tool_media(kToolMediaMaxAge); removed != 0) {
    entry_log.info("tool-media TTL sweep removed orphan screenshots", {{"removed", removed}});
  }

  base::Result<void> ran = run_stdin_agent(*loop, setup);

  // Whatever is still alive (drain tasks, runs, git status tasks) ends here
  // at its current suspension point without finalising anything.
  loop->stop();
  const bool pool_idle = runtime::join_blocking_pool(kBlockingPoolGrace);
  loop.reset();
  if (!pool_idle) entry_log.warn("blocking work still running at exit; not waiting for it any longer");

  if (!ran) entry_log.error("agent exited with an error", {{"error", ran.error().outermost()}});
  // After the error line, so that the line still reaches the tracker.
  tracking.reset();
  const int status = ran ? 0 : fail_with(ran.error());
  // Static destructors would pull the logger and its writer away from under
  // the jobs still running; everything worth keeping has been flushed.
  if (!pool_idle) std::_Exit(status);
  return status;
}

}  // namespace stdin_agent
