// Where the workspace manager is and how to reach it: the address (argument,
// then WORKSPACE_MANAGER_GRPC_ADDR, then WORKSPACE_MANAGER_ACTOR_ADDR, then
// the built-in default), the transport security from SECURE, and the endpoint
// built from both (URI, gRPC target, credentials). Performs no network I/O.
//
// Reads the environment; call during start-up, before threads that change it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/security/credentials.h>

#include "base/error.h"

namespace manager::client {

enum class TlsMode { Plain, Tls };

// "Plain" or "Tls", as the log shows them.
std::string_view tls_mode_name(TlsMode mode);

// The built-in address, "<default host>:4456"; the host is a build setting.
std::string default_addr();

// The first non-blank of the argument and the two variables, trimmed; else
// the default address.
std::string resolve_addr(std::optional<std::string_view> addr);

// SECURE: unset or not UTF-8 is Plain; "1"/"on"/"yes"/"true" is Tls;
// "0"/"no"/"off"/"false" is Plain; anything else is Plain with a warning.
TlsMode tls_mode_from_env();

struct EndpointOptions {
  // Trust exactly these PEM roots instead of the system's (tests).
  std::optional<std::filesystem::path> ca_file;
};

struct Endpoint {
  std::string uri;     // "http://host:port" or "https://host:port"
  std::string target;  // what gRPC dials: "dns:///host:port"
  TlsMode mode = TlsMode::Plain;
  std::shared_ptr<grpc::ChannelCredentials> credentials;
};

// Fails with `invalid workspace manager address "<addr>" (expected
// host:port, without a scheme)`, the address quoted as it was given, when it
// is not host[:port]; and with "failed to configure TLS for workspace
// manager" when the trusted roots cannot be loaded.
base::Result<Endpoint> build_endpoint(std::string_view addr, const EndpointOptions& options = {});

}  // namespace manager::client
