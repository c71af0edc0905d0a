// One attempt of one RPC: sends the encoded request on the RPC's path over
// the shared channel (through AuthInterceptor) and waits for exactly one of
// three outcomes: the reply message (the first, when a faulty peer sends
// more), a gRPC status, or the attempt's own time limit passing first
// (elapsed, which is not a status). It never retries.
//
// Awaited on the loop. Calls complete on the completion threads (this
// module's own, draining one gRPC completion queue); the result is posted
// back to the loop. Aborting the awaiting task cancels the call and
// throws operation_aborted out of the co_await; the call's state lives on
// until gRPC has let go of it.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/channel.h>

#include "base/duration.h"
#include "base/error.h"
#include "manager/auth.h"
#include "manager/metadata.h"
#include "runtime/task.h"

namespace manager::client {

inline constexpr std::string_view kMissingResponseMessage = "Missing response message.";

struct AttemptRequest {
  std::string path;                      // "/agent.WorkspaceManager/GetSession"
  std::string body;                      // the encoded request message
  Metadata metadata;                     // provenance, if any; the interceptor adds the token
  base::Nanos timeout = base::kForever;  // from the start of the attempt
};

struct AttemptOutcome {
  enum class Kind { response, status, elapsed };
  Kind kind = Kind::elapsed;
  base::GrpcStatus status;  // Kind::status
  std::string body;         // Kind::response: the reply message's bytes

  static AttemptOutcome response(std::string body) { return {Kind::response, {}, std::move(body)}; }
  static AttemptOutcome failed(int code, std::string message) {
    return {Kind::status, base::GrpcStatus{code, std::move(message)}, {}};
  }
  static AttemptOutcome elapsed() { return {}; }
};

// Starts the completion threads now rather than in the first call; the
// client does it when it is built. Safe from any thread.
void start_completion_threads();

runtime::Task<AttemptOutcome> run_attempt(std::shared_ptr<grpc::Channel> channel, AuthInterceptor auth,
                                          AttemptRequest request);

}  // namespace manager::client
