// Routes gRPC's own log records (gpr_log) into the logger under target
// "grpc", each a level down but errors: gRPC's error is our error, its info
// our debug (library detail the default "info" filter leaves out), its debug
// our trace. gRPC's minimum severity is set from what the filter keeps for
// "grpc", so our filter, not GRPC_VERBOSITY, decides. Call once, after
// init_logging and before gRPC is first used. Safe from any thread
// afterwards.
#pragma once

namespace telemetry {

void route_grpc_logging();

}  // namespace telemetry
