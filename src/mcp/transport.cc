/*
 * Passes MCP operations on to whichever transport the variant holds. Raw JSON-RPC requests go to
 * the stdio and remote transports alone; list_all repeats request to follow a paginated listing,
 * and list_tools uses list_all unless a local host brings its own listing. The variant is the only
 * state, so nothing is remembered between calls.
 */
#include "mcp/transport.h"

#include "telemetry/log.h"

namespace mcp {
namespace {

const telemetry::Logger log{"agent::tools::mcp::transport"};

}  // namespace

runtime::Task<base::Result<base::Json>> McpToolTransport::request(std::string method, base::Json params) const {
  if (auto* stdio = std::get_if<std::shared_ptr<StdioMcpTransport>>(&variant_)) {
    co_return co_await (*stdio)->send_request(std::move(method), std::move(params));
  }
  if (auto* remote = std::get_if<std::shared_ptr<RemoteMcpTransport>>(&variant_)) {
    co_return co_await (*remote)->rpc(std::move(method), std::move(params));
  }
  // Reached with the two local hosts. The moves above sit in branches that return, so method is
  // still intact for the message.
  co_return base::fail("MCP method " + method + " is not supported on this transport");
}

runtime::Task<base::Result<std::vector<base::Json>>> McpToolTransport::list_all(std::string method,
                                                                                std::string key) const {
  std::vector<base::Json> entries;
  base::Json params = base::Json::object();
  for (int page = 1; page <= kMaxListPages; ++page) {
    // method is copied because later pages and the messages need it again, while params is moved
    // out and rebuilt for each further page. A failure on a later page discards the entries
    // gathered so far.
    CO_TRY_ASSIGN(base::Json answer, co_await request(method, std::move(params)));
    const base::Json* list = answer.is_object() ? base::get_array(answer, key) : nullptr;
    if (list == nullptr) co_return base::fail(method + " missing " + key + " array");
    entries.insert(entries.end(), list->begin(), list->end());
    const std::optional<std::string> cursor = base::get_string(answer, "nextCursor");
    // A missing or empty cursor marks the last page. A listing of exactly 100 pages ends here,
    // without the warning below.
    if (!cursor || cursor->empty()) co_return entries;
    // The entries of the hundredth page are already kept at this point. A cursor still left means
    // the listing is cut short, which is logged but returned as a success.
    if (page == kMaxListPages) break;
    params = base::Json::object();
    params["cursor"] = *cursor;
  }
  log.warn("MCP list still paginating; truncated", {{"method", method}, {"pages", kMaxListPages}});
  co_return entries;
}

runtime::Task<base::Result<std::vector<McpToolInfo>>> McpToolTransport::list_tools() const {
  if (auto* host = std::get_if<std::shared_ptr<LocalHttpMcpTransport>>(&variant_))
    co_return co_await (*host)->list_tools();
  if (auto* host = std::get_if<std::shared_ptr<ComputerHttpMcpTransport>>(&variant_)) {
    co_return co_await (*host)->list_tools();
  }
  CO_TRY_ASSIGN(std::vector<base::Json> entries, co_await list_all("tools/list", "tools"));
  co_return parse_tools_list(entries);
}

runtime::Task<base::Result<ToolCallResult>> McpToolTransport::call_tool(std::string name, base::Json arguments,
                                                                        ContentRenderer render) const {
  // The lambda is compiled for each alternative, so a new transport type must offer a call_tool
  // with these three arguments. visit calls it once, so each captured argument is moved a single
  // time.
  co_return co_await std::visit(
      [&](const auto& peer) { return peer->call_tool(std::move(name), std::move(arguments), std::move(render)); },
      variant_);
}

runtime::Task<void> McpToolTransport::settle_after_step(std::string action, base::Json arguments) const {
  if (auto* host = std::get_if<std::shared_ptr<ComputerHttpMcpTransport>>(&variant_)) {
    co_await (*host)->settle_after_step(std::move(action), std::move(arguments));
  }
}

bool McpToolTransport::stale() const {
  auto* remote = std::get_if<std::shared_ptr<RemoteMcpTransport>>(&variant_);
  // The null test must come first, as the pointer is null for the other three variants, which
  // never count as stale.
  return remote != nullptr && (*remote)->stale();
}

}  // namespace mcp
