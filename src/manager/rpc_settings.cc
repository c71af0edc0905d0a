#include "manager/rpc_settings.h"

#include "config/env.h"

namespace manager::client {

namespace {
// The words of the list's retry and form columns.
constexpr bool retried = true;
constexpr bool once = false;
constexpr bool request = false;
constexpr bool custom = false;
constexpr bool provenance = true;
}  // namespace

const std::array<RpcSettings, kRpcCount> kRpcSettings{{
#define AGENT_RPC(name, request_type, response_type, method, timeout, retry, form) \
  RpcSettings{#name, "/agent.WorkspaceManager/" #name, AttemptTimeout(timeout), retry, form},
#include "manager/rpcs.def"
#undef AGENT_RPC
}};

const RpcSettings* find_rpc_settings(std::string_view rpc) {
  for (const RpcSettings& row : kRpcSettings) {
    if (row.rpc == rpc) return &row;
  }
  return nullptr;
}

}  // namespace manager::client
