// The published MCP conformance suite in client mode, driving our
// streamable-HTTP transport (conformance_client.cc) through the scenarios
// that apply to a client without sampling, roots or elicitation: the
// handshake and tool calls. The suite's other client scenarios test what
// this client does not do by design (a GET stream resumed after the server
// closes it, elicitation, OAuth).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "mcp/mcp_test_support.h"

namespace mcp {
namespace {

struct SuiteRun {
  int status = -1;
  std::string output;
};

SuiteRun conformance(const std::string& scenario) {
  const std::string command = "node '" + testing::conformance_cli() + "' client --command '" MCP_CONFORMANCE_CLIENT
                              "' --scenario " + scenario + " 2>&1";
  SuiteRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) run.output.append(buf.data(), n);
  run.status = ::pclose(pipe);
  return run;
}

TEST(McpConformance, ClientScenariosThatApplyPass) {
  if (!testing::npm_peers_installed()) GTEST_SKIP();
  for (const char* scenario : {"initialize", "tools_call"}) {
    const SuiteRun run = conformance(scenario);
    EXPECT_NE(run.output.find("OVERALL: PASSED"), std::string::npos) << scenario << ":\n" << run.output;
    EXPECT_EQ(run.output.find("CLIENT EXITED WITH ERROR"), std::string::npos) << scenario << ":\n" << run.output;
  }
}

}  // namespace
}  // namespace mcp
