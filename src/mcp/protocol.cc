#include "mcp/protocol.h"

#include <algorithm>

namespace mcp {
namespace {

// How deep the arrays and objects of `text` nest, counted outside strings;
// stops counting once past `limit`.
size_t nesting_depth(std::string_view text, size_t limit) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

base::Result<base::Json> parse_message(std::string_view text) {
  if (nesting_depth(text, kMaxMessageNesting) > kMaxMessageNesting) {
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

static std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string http_status_text(int status) {
  std::string text = std::to_string(status);
  const std::string reason = reason_phrase(status);
  if (!reason.empty()) text += " " + reason;
  return text;
}

}  // namespace mcp
