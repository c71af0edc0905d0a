// The call settings of every RPC of agent.WorkspaceManager, as one table:
// per-attempt time limit, whether a transport failure is retried, and whether
// the call carries the provenance metadata. Every client method reads its own
// row; nothing else decides these values. Constants; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/duration.h"

namespace manager::client {

struct RpcSettings {
  std::string_view rpc;  // the name in the service, as on the wire
  uint64_t timeout_secs;  // per attempt; unused when `timeout_setting` is set
  bool retried;           // false: the no-retry flag is set
  bool provenance;
  // GetProjectFilesMetadata only: the limit when the request asks for content.
  uint64_t with_content_secs = 0;
  // The limit comes from a setting (WaitForToolCallDecision).
  base::Nanos (*timeout_setting)() = nullptr;

  // The per-attempt time limit (the plain one, for GetProjectFilesMetadata).
  base::Nanos timeout() const {
    return timeout_setting != nullptr ? timeout_setting() : base::saturating_seconds(timeout_secs);
  }
};

extern const std::array<RpcSettings, 64> kRpcSettings;

// The row of `rpc`, or null when the service has no such RPC.
const RpcSettings* find_rpc_settings(std::string_view rpc);

}  // namespace manager::client
