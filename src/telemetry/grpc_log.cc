#include "telemetry/grpc_log.h"

#include <grpc/support/log.h>

#include <string_view>

#include "telemetry/log.h"

namespace telemetry {
namespace {

const Logger log{"grpc"};

// gRPC's INFO is library detail (epoll set-up, every subchannel's argument
// list on each failed connect): it goes a level down, so the default "info"
// filter shows only what the process itself reports.
void on_gpr_log(gpr_log_func_args* args) {
  if (args == nullptr || args->message == nullptr) return;
  Level level = Level::error;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = Level::trace;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = Level::debug;
  log.log(level, std::string_view(args->message));
}

}  // namespace

void route_grpc_logging() {
  gpr_log_severity min = GPR_LOG_SEVERITY_ERROR;
  if (log.enabled(Level::debug)) min = GPR_LOG_SEVERITY_INFO;
  if (log.enabled(Level::trace)) min = GPR_LOG_SEVERITY_DEBUG;
  gpr_set_log_verbosity(min);
  gpr_set_log_function(&on_gpr_log);
}

}  // namespace telemetry
