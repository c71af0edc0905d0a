// The JSON-RPC 2.0 messages both MCP transports send and read: requests and
// notifications in their fixed member order, the initialize parameters with
// the client's identity and capabilities, the replies to requests a server
// sends us, and the reading of an answer into its result or error text.
//
// Pure functions over JSON values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace mcp {

inline constexpr std::string_view kClientName = "nivra-vostrel";
inline constexpr std::string_view kClientVersion = "0.1.0";
// Offered by the streamable-HTTP transport, and assumed when a server's
// initialize result names none.
inline constexpr std::string_view kRemoteProtocolVersion = "2025-11-25";
inline constexpr std::string_view kStdioProtocolVersion = "2024-11-05";
// Largest line a stdio server may write, and largest HTTP answer body.
inline constexpr size_t kMaxMessageBytes = 32u << 20;
// Deepest nesting of arrays and objects a message from a server may have:
// reading, writing or rendering a deeper one recurses that deep.
inline constexpr size_t kMaxMessageNesting = 512;

// The JSON text as one value, refused (as text that is not JSON is) when its
// arrays and objects nest deeper than kMaxMessageNesting.
base::Result<base::Json> parse_message(std::string_view text);

// {"extensions": {"io.modelcontextprotocol/skills": {}}}: the client
// understands the skills extension. A fresh value on each call.
base::Json client_capabilities();

// {"jsonrpc": "2.0", "id": id, "method": method, "params": params}
base::Json request_message(int64_t id, std::string_view method, base::Json params);
// {"jsonrpc": "2.0", "method": method, "params": params}
base::Json notification_message(std::string_view method, base::Json params);
// The initialize parameters offering `protocol_version`.
base::Json initialize_params(std::string_view protocol_version);

// The reply to a request the server sent: an empty result for "ping",
// the error -32601 "Method not found" for any other method. The id is copied
// as received, whatever JSON value it is.
base::Json server_request_reply(std::string_view method, const base::Json& id);

// The text of an answer's "error" member: its "message" when that is a
// string, else "MCP error".
std::string error_text(const base::Json& error);

// An answer message as the stdio transport reads it: an "error" member
// (whatever its value) fails with error_text, else a "result" member is the
// value, else `missing` is the failure.
base::Result<base::Json> answer_result(const base::Json& answer, std::string_view missing);

// The request id of an answer: a JSON integer that fits a signed 64-bit
// integer; none for text, fractions and anything else.
std::optional<int64_t> answer_id(const base::Json& message);

// The status as error texts show it: its number and reason phrase
// ("500 Internal Server Error"), the number alone for an unusual one.
std::string http_status_text(int status);

}  // namespace mcp
