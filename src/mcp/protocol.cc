#include "mcp/protocol.h"

#include "base/json_depth.h"
#include "http/reason_phrase.h"

namespace mcp {

base::Result<base::Json> parse_message(std::string_view text) {
  if (base::json_nesting_depth(text, kMaxMessageNesting) > kMaxMessageNesting) {
    return base::fail("JSON nested deeper than " + std::to_string(kMaxMessageNesting) + " levels");
  }
  return base::parse_lenient(text);
}

base::Json client_capabilities() {
  base::Json extensions = base::Json::object();
  extensions["io.modelcontextprotocol/skills"] = base::Json::object();
  base::Json caps = base::Json::object();
  caps["extensions"] = std::move(extensions);
  return caps;
}

base::Json request_message(int64_t id, std::string_view method, base::Json params) {
  base::Json m = base::Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = std::string(method);
  m["params"] = std::move(params);
  return m;
}

base::Json notification_message(std::string_view method, base::Json params) {
  base::Json m = base::Json::object();
  m["jsonrpc"] = "2.0";
  m["method"] = std::string(method);
  m["params"] = std::move(params);
  return m;
}

base::Json initialize_params(std::string_view protocol_version) {
  base::Json info = base::Json::object();
  info["name"] = std::string(kClientName);
  info["version"] = std::string(kClientVersion);
  base::Json p = base::Json::object();
  p["protocolVersion"] = std::string(protocol_version);
  p["capabilities"] = client_capabilities();
  p["clientInfo"] = std::move(info);
  return p;
}

base::Json server_request_reply(std::string_view method, const base::Json& id) {
  base::Json m = base::Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  if (method == "ping") {
    m["result"] = base::Json::object();
  } else {
    base::Json error = base::Json::object();
    error["code"] = -32601;
    error["message"] = "Method not found";
    m["error"] = std::move(error);
  }
  return m;
}

std::string error_text(const base::Json& error) {
  if (error.is_object()) {
    auto it = error.find("message");
    if (it != error.end() && it->is_string()) return it->get<std::string>();
  }
  return "MCP error";
}

base::Result<base::Json> answer_result(const base::Json& answer, std::string_view missing) {
  if (!answer.is_object()) return base::fail(std::string(missing));
  if (auto e = answer.find("error"); e != answer.end()) return base::fail(error_text(*e));
  if (auto r = answer.find("result"); r != answer.end()) return *r;
  return base::fail(std::string(missing));
}

std::optional<int64_t> answer_id(const base::Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();  // negative
  return std::nullopt;
}

std::string http_status_text(int status) {
  std::string text = std::to_string(status);
  const std::string_view reason = http::reason_phrase(status);
  if (!reason.empty()) text += " " + std::string(reason);
  return text;
}

}  // namespace mcp
