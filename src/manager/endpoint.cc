/*
 * Turns a workspace manager address and the SECURE variable into an Endpoint that a gRPC channel
 * can be created from. resolve_addr picks the address text and build_endpoint consumes it; the two
 * are separate, so a caller passes the result of one to the other. Within build_endpoint the TLS
 * mode is read first, because it decides the URI scheme, the port used when the address names
 * none, and the kind of credentials. Failures come back as base::Result errors, with context added
 * in build_endpoint.
 */
#include "manager/endpoint.h"

#include <string>

#include <grpcpp/security/credentials.h>

#include "base/env.h"
#include "base/file.h"
#include "base/utf8.h"
#include "telemetry/log.h"

#ifndef AGENT_MANAGER_DEFAULT_HOST
// Must be a string literal, since default_addr joins it to ":" by literal concatenation.
#define AGENT_MANAGER_DEFAULT_HOST "localhost"
#endif

namespace manager::client {

namespace {

const telemetry::Logger log{"agent::manager::client"};

constexpr std::string_view kDefaultPort = "4456";
// Where Debian keeps the operating system's trusted roots.
constexpr const char* kSystemRootsFile = "/etc/ssl/certs/ca-certificates.crt";

// The value of `name` when it is set, valid UTF-8 and not blank, trimmed.
std::optional<std::string> usable_env(const char* name) {
  const std::optional<std::string> raw = base::utf8_env(name);
  if (!raw) return std::nullopt;
  const std::string_view trimmed = base::trim(*raw);
  if (trimmed.empty()) return std::nullopt;
  // Copied because `trimmed` is only a view into `raw`, which dies on return.
  return std::string(trimmed);
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool is_ipv6_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// host[:port] or [v6]:port, checked the way a URI authority is; the result
// always carries a port (the scheme's when the address names none).
base::Result<std::string> parse_authority(std::string_view addr, TlsMode mode) {
  // `rest` is whatever follows the host, including its colon: "localhost:4456" gives "localhost"
  // and ":4456", "[::1]:80" gives "::1" and ":80".
  std::string_view host;
  std::string_view rest;
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return base::fail("unclosed '[' in host");
    host = addr.substr(1, close - 1);
    rest = addr.substr(close + 1);
    if (host.empty()) return base::fail("empty host");
    for (char c : host) {
      // Checks characters only, not the structure of the address, so "[1:2]" passes here.
      if (!is_ipv6_char(c)) return base::fail("invalid character in IPv6 host");
    }
  } else if (addr.find("://") != std::string_view::npos) {
    // Tested before the split at the first colon, which would otherwise take "http" as the host
    // and report a bad port.
    return base::fail("the address names a scheme");
  } else {
    // The first colon ends the host, so an IPv6 address needs brackets: "::1" fails with an empty
    // host and "fe80::1" with an invalid port.
    const size_t colon = addr.find(':');
    host = addr.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : addr.substr(colon);
    if (host.empty()) return base::fail("empty host");
    for (char c : host) {
      if (!is_host_char(c)) return base::fail("invalid character in host");
    }
  }
  std::string port;
  if (rest.empty()) {
    port = mode == TlsMode::Tls ? "443" : "80";
  } else {
    if (rest.front() != ':') return base::fail("unexpected text after host");
    const std::string_view digits = rest.substr(1);
    // A trailing colon, as in "localhost:", is an error and does not select the default port. The
    // limit of five digits keeps `value` at 99999 or less, so the sum below cannot overflow.
    if (digits.empty() || digits.size() > 5) return base::fail("invalid port");
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return base::fail("invalid port");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return base::fail("invalid port");
    // The digits are kept as written; `value` serves only the range check, so "0080" stays "0080".
    port = std::string(digits);
  }
  // Puts back the brackets stripped above, without which the port could not be told from the IPv6
  // groups.
  std::string authority = addr.starts_with('[') ? "[" + std::string(host) + "]" : std::string(host);
  return authority + ":" + port;
}

base::Result<std::shared_ptr<grpc::ChannelCredentials>> tls_credentials(const EndpointOptions& options) {
  grpc::SslCredentialsOptions ssl;
  if (options.ca_file) {
    TRY_ASSIGN(auto roots, base::read_file(*options.ca_file));
    // Catches a file that holds no certificate here, where the error can still name its path.
    if (roots.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return base::fail("no PEM certificate in " + options.ca_file->string());
    }
    ssl.pem_root_certs = std::move(roots);
  } else if (auto system = base::read_file(kSystemRootsFile); system && !system->empty()) {
    ssl.pem_root_certs = std::move(*system);
  }
  // Otherwise empty roots: gRPC falls back to its own default bundle.
  auto credentials = grpc::SslCredentials(ssl);
  if (!credentials) return base::fail("the TLS credentials could not be created");
  return credentials;
}

}  // namespace

std::string_view tls_mode_name(TlsMode mode) { return mode == TlsMode::Tls ? "Tls" : "Plain"; }

std::string default_addr() { return std::string(AGENT_MANAGER_DEFAULT_HOST ":") + std::string(kDefaultPort); }

std::string resolve_addr(std::optional<std::string_view> addr) {
  if (addr) {
    const std::string_view trimmed = base::trim(*addr);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // A variable that is set but blank counts as unset, so the search moves on to the next one.
  if (auto grpc_addr = usable_env("WORKSPACE_MANAGER_GRPC_ADDR")) return *grpc_addr;
  if (auto actor_addr = usable_env("WORKSPACE_MANAGER_ACTOR_ADDR")) return *actor_addr;
  return default_addr();
}

TlsMode tls_mode_from_env() {
  const std::optional<std::string> raw = base::utf8_env("SECURE");
  if (!raw) return TlsMode::Plain;
  // Trimming and lowering make the match tolerant: " Yes " becomes "yes" and selects Tls.
  const std::string value = base::to_lower_ascii(base::trim(*raw));
  if (value == "1" || value == "on" || value == "yes" || value == "true") return TlsMode::Tls;
  if (value == "0" || value == "no" || value == "off" || value == "false") return TlsMode::Plain;
  log.warn("unknown SECURE value, defaulting to false (no TLS)", {{"secure", *raw}});
  return TlsMode::Plain;
}

base::Result<Endpoint> build_endpoint(std::string_view addr, const EndpointOptions& options) {
  Endpoint endpoint;
  endpoint.mode = tls_mode_from_env();
  endpoint.uri = std::string(endpoint.mode == TlsMode::Tls ? "https" : "http") + "://" + std::string(addr);

  auto authority = parse_authority(addr, endpoint.mode);
  if (!authority) {
    // The value as it was given: the scheme we add would only confuse one
    // that already carries a scheme of its own.
    return base::fail(std::move(authority.error())
                          .context("invalid workspace manager address " + base::quoted_literal(addr) +
                                   " (expected host:port, without a scheme)"));
  }
  // The empty authority between the slashes makes gRPC's DNS resolver use the system's default
  // name server.
  endpoint.target = "dns:///" + *authority;

  if (endpoint.mode == TlsMode::Tls) {
    auto credentials = tls_credentials(options);
    if (!credentials) {
      return base::fail(std::move(credentials.error()).context("failed to configure TLS for workspace manager"));
    }
    endpoint.credentials = std::move(*credentials);
  } else {
    endpoint.credentials = grpc::InsecureChannelCredentials();
  }

  AGENT_LOG_DEBUG(log, "workspace manager endpoint built",
                  {{"endpoint", endpoint.uri}, {"mode", telemetry::Bare{std::string(tls_mode_name(endpoint.mode))}}});
  return endpoint;
}

}  // namespace manager::client
