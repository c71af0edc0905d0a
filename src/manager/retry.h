// The retrying unary call behind every client method: at most four attempts,
// 250/500/1000 ms apart, retrying only transport failures and only for RPCs
// that allow it; and the token-refresh wrapper, which after an Unauthenticated
// answer waits for the host's new token and runs the whole call once more.
//
// Awaited on the loop; a call shares the channel and the token with every
// other call and nothing else. Aborting the awaiting task ends the call where
// it stands (attempt, delay or refresh wait) and sends nothing more.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "manager/metadata.h"
#include "manager/token.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace manager::client {

inline constexpr int kMaxAttempts = 4;
inline constexpr std::chrono::milliseconds kFirstRetryDelay{250};
inline constexpr std::chrono::seconds kTokenRefreshWait{20};

// The delay before attempt `attempt` (1 to 3): 250 ms × 2^(attempt-1).
base::Nanos retry_delay(uint32_t attempt);

// How a call waits between attempts; runtime::sleep_for unless a test says
// otherwise.
using RetrySleep = std::function<runtime::Task<void>(base::Nanos)>;

// What every call of one client shares. Immutable once built.
struct CallCore {
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<token::WorkspaceToken> token;
  const base::Clock* clock = &base::SystemClock::get();
  RetrySleep sleep = [](base::Nanos delay) { return runtime::sleep_for(delay); };
  base::Nanos token_refresh_wait = kTokenRefreshWait;
};

// One RPC's settings for one call.
struct CallParams {
  std::string_view rpc;                  // the name in the service; must outlive the call
  base::Nanos timeout = base::kForever;  // per attempt
  bool no_retry = false;
  std::optional<Provenance> provenance;  // call_with_provenance
};

// Sends `request` and decodes the reply into `response`. Both must outlive
// the call. The error is the status error ("workspace manager rpc failed:
// ...") or the timeout error.
runtime::Task<base::Result<void>> unary_call(std::shared_ptr<const CallCore> core, CallParams params,
                                             const google::protobuf::Message* request,
                                             google::protobuf::Message* response);

// Runs `call` once; when it fails as Unauthenticated and a newer token than
// the one in force at the start arrives within the refresh wait, runs it once
// more and returns that result, whatever it is.
using CallOperation = std::function<runtime::Task<base::Result<void>>()>;
runtime::Task<base::Result<void>> with_token_refresh(std::shared_ptr<const CallCore> core, std::string_view rpc,
                                                     CallOperation call);

}  // namespace manager::client
