// The client side of the MCP conformance suite's client scenarios: started
// by the suite with the scenario's server URL as its last argument, it
// connects over streamable HTTP, lists the tools and calls each one with its
// required number arguments set to 1 and string arguments to "x". Exits 0
// when every step worked. A test driver, never installed.
#include <cstdio>
#include <string>

#include "mcp/remote_transport.h"
#include "runtime/testing.h"

namespace {

base::Json arguments_for(const base::Json& schema) {
  base::Json args = base::Json::object();
  if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object()) return args;
  for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) {
    const std::string type = it.value().is_object() ? it.value().value("type", "") : "";
    if (type == "number" || type == "integer") args[it.key()] = 1;
    if (type == "string") args[it.key()] = "x";
    if (type == "boolean") args[it.key()] = true;
  }
  return args;
}

runtime::Task<int> drive(std::string url) {
  mcp::RemoteLaunch launch;
  launch.server = "conformance";
  launch.url = std::move(url);
  launch.timeout = std::chrono::seconds(20);
  auto connected = co_await mcp::RemoteMcpTransport::connect(std::move(launch));
  if (!connected) {
    std::fprintf(stderr, "connect: %s\n", connected.error().display().c_str());
    co_return 1;
  }
  auto listed = co_await connected->transport->rpc("tools/list", base::Json::object());
  if (!listed) {
    std::fprintf(stderr, "tools/list: %s\n", listed.error().display().c_str());
    co_return 1;
  }
  if (listed->is_object() && listed->contains("tools") && (*listed)["tools"].is_array()) {
    for (const auto& tool : (*listed)["tools"]) {
      auto called = co_await connected->transport->call_tool(
          tool.value("name", ""), arguments_for(tool.value("inputSchema", base::Json::object())),
          [](const std::vector<base::Json>& items) { return base::to_compact(base::Json(items)); });
      if (!called) {
        std::fprintf(stderr, "tools/call: %s\n", called.error().display().c_str());
        co_return 1;
      }
      std::printf("%s: %s\n", tool.value("name", "").c_str(), called->text.c_str());
    }
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <server url>\n", argv[0]);
    return 2;
  }
  const std::string url = argv[argc - 1];
  return runtime::testing::run([&]() { return drive(url); });
}
