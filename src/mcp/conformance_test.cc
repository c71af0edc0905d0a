// The published MCP conformance suite in client mode, driving our
// streamable-HTTP transport (conformance_client.cc) through the scenarios
// that apply to a client without sampling, roots or elicitation: the
// handshake and tool calls. The suite's other client scenarios test what
// this client does not do by design (a GET stream resumed after the server
// closes it, elicitation, OAuth).
#include <gtest/gtest.h>

#include <string>

#include "mcp/mcp_test_support.h"
#include "tests/support/run_command.h"

namespace mcp {
namespace {

test_support::CommandOutput conformance(const std::string& scenario) {
  return test_support::run_command("node '" + testing::conformance_cli() +
                                   "' client --command '" MCP_CONFORMANCE_CLIENT "' --scenario " + scenario + " 2>&1");
}

TEST(McpConformance, ClientScenariosThatApplyPass) {
  if (!testing::npm_peers_installed()) return;
  for (const char* scenario : {"initialize", "tools_call"}) {
    const test_support::CommandOutput run = conformance(scenario);
    EXPECT_NE(run.output.find("OVERALL: PASSED"), std::string::npos) << scenario << ":\n" << run.output;
    EXPECT_EQ(run.output.find("CLIENT EXITED WITH ERROR"), std::string::npos) << scenario << ":\n" << run.output;
  }
}

}  // namespace
}  // namespace mcp
