// The call settings of every RPC of agent.WorkspaceManager, as one table
// expanded from the RPC list (rpcs.def): the HTTP/2 path, the per-attempt
// time limit, whether a transport failure is retried, and whether the call
// carries the provenance metadata. Every client method reads its own row;
// nothing else decides these values. Constants; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/duration.h"

namespace manager::client {

inline constexpr std::string_view kWorkspaceManagerService = "agent.WorkspaceManager";

// One enumerator per RPC, named as in the service, in the service's order.
enum class Rpc : uint8_t {
#define AGENT_RPC(name, request, response, method, timeout, retry, form) name,
#include "manager/rpcs.def"
#undef AGENT_RPC
};

inline constexpr std::size_t kRpcCount = 0
#define AGENT_RPC(name, request, response, method, timeout, retry, form) +1
#include "manager/rpcs.def"
#undef AGENT_RPC
    ;

// A per-attempt limit: whole seconds, or a setting read on every call.
class AttemptTimeout {
 public:
  // Implicit, so that a row says `15` or names the setting.
  constexpr AttemptTimeout(uint64_t secs) : secs_(secs) {}
  constexpr AttemptTimeout(base::Nanos (*setting)()) : setting_(setting) {}

  base::Nanos get() const { return setting_ != nullptr ? setting_() : base::saturating_seconds(secs_); }

 private:
  uint64_t secs_ = 0;
  base::Nanos (*setting_)() = nullptr;
};

struct RpcSettings {
  std::string_view rpc;   // the name in the service, as on the wire
  std::string_view path;  // "/agent.WorkspaceManager/" + rpc
  AttemptTimeout timeout;
  bool retried;  // false: the no-retry flag is set
  bool provenance;
};

// In the order of Rpc.
extern const std::array<RpcSettings, kRpcCount> kRpcSettings;

inline const RpcSettings& settings_of(Rpc rpc) { return kRpcSettings[static_cast<std::size_t>(rpc)]; }

// The row of `rpc` (case-sensitive), or null when the service has no such RPC.
const RpcSettings* find_rpc_settings(std::string_view rpc);

}  // namespace manager::client
