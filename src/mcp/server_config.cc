#include "mcp/server_config.h"

#include <algorithm>
#include <cstdlib>

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/ident.h"
#include "base/utf8.h"
#include "telemetry/log.h"

namespace mcp {
namespace {

const telemetry::Logger log{"agent::tools::mcp::external"};

std::string kind_of(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null: return "null";
    case base::Json::value_t::boolean: return "a boolean";
    case base::Json::value_t::string: return "a string";
    case base::Json::value_t::array: return "a sequence";
    case base::Json::value_t::object: return "a map";
    case base::Json::value_t::number_float: return "a floating point number";
    case base::Json::value_t::number_integer: return v.get<int64_t>() < 0 ? "a negative integer" : "an integer";
    default: return "an integer";
  }
}

base::Error type_error(std::string_view key, const base::Json& found, std::string_view expected, size_t index) {
  return base::Error("invalid type for \"" + std::string(key) + "\": " + kind_of(found) + ", expected " +
                     std::string(expected) + " (server " + std::to_string(index) + ")");
}

base::Result<std::map<std::string, std::string>> string_map(const base::Json& v, std::string_view key, size_t index) {
  if (!v.is_object()) return std::unexpected(type_error(key, v, "a map", index));
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) return std::unexpected(type_error(key, it.value(), "a string value", index));
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

base::Result<McpServerConfig> read_server(const base::Json& v, size_t index) {
  if (!v.is_object()) return std::unexpected(type_error("server", v, "struct McpServerConfig", index));
  McpServerConfig config;
  const base::Json* name = nullptr;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "name") name = &it.value();
  }
  if (!name) return std::unexpected(base::Error("missing field `name` (server " + std::to_string(index) + ")"));
  if (!name->is_string()) return std::unexpected(type_error("name", *name, "a string", index));
  config.name = name->get<std::string>();
  if (auto t = v.find("timeout_secs"); t != v.end()) {
    if (!t->is_number_unsigned()) return std::unexpected(type_error("timeout_secs", *t, "u64", index));
    config.timeout_secs = t->get<uint64_t>();
  }
  auto transport = v.find("transport");
  if (transport == v.end()) {
    return std::unexpected(base::Error("missing field `transport` (server " + std::to_string(index) + ")"));
  }
  if (!transport->is_string() || (*transport != "stdio" && *transport != "remote")) {
    return std::unexpected(base::Error("unknown variant " +
                                       (transport->is_string() ? "`" + transport->get<std::string>() + "`"
                                                               : kind_of(*transport)) +
                                       ", expected `stdio` or `remote` (server " + std::to_string(index) + ")"));
  }
  if (*transport == "stdio") {
    StdioTransportConfig stdio;
    auto command = v.find("command");
    if (command == v.end()) {
      return std::unexpected(base::Error("missing field `command` (server " + std::to_string(index) + ")"));
    }
    if (!command->is_string()) return std::unexpected(type_error("command", *command, "a string", index));
    stdio.command = command->get<std::string>();
    if (auto args = v.find("args"); args != v.end()) {
      if (!args->is_array()) return std::unexpected(type_error("args", *args, "a sequence", index));
      for (const auto& a : *args) {
        if (!a.is_string()) return std::unexpected(type_error("args", a, "a string", index));
        stdio.args.push_back(a.get<std::string>());
      }
    }
    if (auto env = v.find("env"); env != v.end()) {
      TRY_ASSIGN(auto map, string_map(*env, "env", index));
      stdio.env = std::move(map);
    }
    config.transport = std::move(stdio);
  } else {
    RemoteTransportConfig remote;
    auto url = v.find("url");
    if (url == v.end()) return std::unexpected(base::Error("missing field `url` (server " + std::to_string(index) + ")"));
    if (!url->is_string()) return std::unexpected(type_error("url", *url, "a string", index));
    remote.url = url->get<std::string>();
    if (auto headers = v.find("headers"); headers != v.end()) {
      TRY_ASSIGN(auto map, string_map(*headers, "headers", index));
      remote.headers = std::move(map);
    }
    if (auto token = v.find("bearer_token"); token != v.end() && !token->is_null()) {
      if (!token->is_string()) return std::unexpected(type_error("bearer_token", *token, "a string", index));
      remote.bearer_token = token->get<std::string>();
    }
    config.transport = std::move(remote);
  }
  return config;
}

bool is_reference_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::expected<std::string, std::string> expand(const std::string& value) {
  constexpr std::string_view kBearer = "Bearer ";
  std::string_view prefix;
  std::string_view rest = value;
  if (value.size() >= kBearer.size() && value.starts_with(kBearer)) {
    prefix = kBearer;
    rest.remove_prefix(kBearer.size());
  }
  if (rest.size() < 3 || !rest.starts_with("${") || !rest.ends_with("}")) return value;
  const std::string_view name = rest.substr(2, rest.size() - 3);
  if (!is_reference_name(name)) return std::unexpected(std::string("invalid MCP environment reference"));
  const bool own = std::find(std::begin(kOwnCredentials), std::end(kOwnCredentials), name) != std::end(kOwnCredentials);
  std::optional<std::string> found = own ? std::nullopt : base::utf8_env(name);
  if (!found) return std::unexpected("MCP environment variable " + std::string(name) + " is not set");
  return std::string(prefix) + *found;
}

std::optional<std::string> expand_all(std::map<std::string, std::string>& values) {
  for (auto& [key, value] : values) {
    auto expanded = expand(value);
    if (!expanded) return expanded.error();
    value = std::move(*expanded);
  }
  return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

base::Result<std::vector<McpServerConfig>> read_server_list(std::string_view text) {
  TRY_ASSIGN(const base::Json json,
             base::parse_strict_known(text, {"name", "timeout_secs", "transport", "command", "args", "env", "url",
                                             "headers", "bearer_token"}));
  if (!json.is_array()) return std::unexpected(base::Error("invalid type: " + kind_of(json) + ", expected a sequence"));
  std::vector<McpServerConfig> out;
  for (size_t i = 0; i < json.size(); ++i) {
    TRY_ASSIGN(auto server, read_server(json[i], i));
    out.push_back(std::move(server));
  }
  return out;
}

std::vector<McpServerConfig> McpServerConfig::from_env() {
  std::optional<std::string> text = base::utf8_env("MCP_SERVERS_JSON");
  if (!text || base::trim(*text).empty()) return {};
  auto list = read_server_list(*text);
  if (!list) {
    log.warn("MCP_SERVERS_JSON did not parse as a server list; ignoring", {{"error", list.error().to_string()}});
    return {};
  }
  return std::move(*list);
}

std::expected<McpServerConfig, std::string> resolve_environment(McpServerConfig config) {
  if (auto* stdio = std::get_if<StdioTransportConfig>(&config.transport)) {
    if (auto failed = expand_all(stdio->env)) return std::unexpected(std::move(*failed));
    return config;
  }
  auto& remote = std::get<RemoteTransportConfig>(config.transport);
  if (auto failed = expand_all(remote.headers)) return std::unexpected(std::move(*failed));
  if (remote.bearer_token) {
    std::string token = std::move(*remote.bearer_token);
    remote.bearer_token.reset();
    std::erase_if(remote.headers, [](const auto& h) { return iequals(h.first, "authorization"); });
    remote.headers["Authorization"] = "Bearer " + token;
  }
  return config;
}

std::string sanitize_ident(std::string_view name) { return base::sanitize_ident(name); }

}  // namespace mcp
