// A missing peer skips a test on a developer's machine and fails it under
// AGENT_REQUIRE_PEERS, through the suites' own main: the probes below run in
// this binary started again, one per case.
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_command.h"

namespace test_support {
namespace {

// Run only when a case below starts them.
class DISABLED_PeerProbe : public ::testing::Test {};

// The skip is recorded in SetUp, and gtest then leaves the test body out. The body's failure text,
// "body ran", is listed as not shown in both cases for this probe, so a body that did run would be
// caught.
class DISABLED_PeerProbeInSetUp : public ::testing::Test {
 protected:
  void SetUp() override { return skip_without("bwrap", "bwrap: setting up uid map: Permission denied"); }
};

TEST_F(DISABLED_PeerProbeInSetUp, Body) { ADD_FAILURE() << "the body ran after its set-up skipped"; }

TEST_F(DISABLED_PeerProbe, InTheBody) {
  skip_without("ImageMagick", "/usr/bin/convert is missing; run scripts/setup");
  return;
}

// The skip recorded for the first row does not end the loop: `continue` moves on to the unjailed
// row, whose printed line proves it ran whether the test ends as skipped or failed.
TEST_F(DISABLED_PeerProbe, OneRowOfATable) {
  for (const bool jail : {true, false}) {
    if (jail) {
      skip_without("bwrap", "the jailed row");
      continue;
    }
    std::puts("unjailed row ran");
  }
}

TEST_F(DISABLED_PeerProbe, WrittenWithoutTheHelper) { GTEST_SKIP() << "needs root: not running as root"; }

// A real failure outranks the skip, so this probe fails with or without the variable. Neither case
// may show the missing-peer message.
TEST_F(DISABLED_PeerProbe, SkippedAndFailed) {
  skip_without("node", "node is not on PATH");
  ADD_FAILURE() << "a fault of its own";
}

TEST_F(DISABLED_PeerProbe, Passes) {}

struct Case {
  const char* test;
  bool required;
  // Whether the probe's process must exit with status 0; a skipped test counts as passing.
  bool passes;
  std::vector<std::string> shown;      // in the output
  std::vector<std::string> not_shown;  // not in it
};

TEST(Peers, AMissingPeerSkipsUnlessPeersAreRequired) {
  // Resolved here because /proc/self names whichever process reads it: inside the command it would
  // be the shell or env, not this binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string skipped = "[  SKIPPED ]", failed = "[  FAILED  ]";
  const std::string required = "AGENT_REQUIRE_PEERS is set, so a missing peer fails the test: ";
  const std::vector<Case> cases = {
      {"DISABLED_PeerProbeInSetUp.Body",
       false,
       true,
       {skipped, "needs bwrap: bwrap: setting up uid map"},
       {failed, "body ran"}},
      {"DISABLED_PeerProbeInSetUp.Body",
       true,
       false,
       {failed, required + "needs bwrap: bwrap: setting up uid map"},
       {skipped, "body ran"}},
      {"DISABLED_PeerProbe.InTheBody",
       false,
       true,
       {skipped, "needs ImageMagick: /usr/bin/convert is missing"},
       {failed}},
      {"DISABLED_PeerProbe.InTheBody", true, false, {failed, required + "needs ImageMagick"}, {skipped}},
      {"DISABLED_PeerProbe.OneRowOfATable",
       false,
       true,
       {skipped, "needs bwrap: the jailed row", "unjailed row ran"},
       {failed}},
      {"DISABLED_PeerProbe.OneRowOfATable",
       true,
       false,
       {failed, required + "needs bwrap", "unjailed row ran"},
       {skipped}},
      {"DISABLED_PeerProbe.WrittenWithoutTheHelper", false, true, {skipped, "needs root"}, {failed}},
      {"DISABLED_PeerProbe.WrittenWithoutTheHelper", true, false, {failed, required + "needs root"}, {skipped}},
      {"DISABLED_PeerProbe.SkippedAndFailed", false, false, {failed, "a fault of its own"}, {required}},
      {"DISABLED_PeerProbe.SkippedAndFailed", true, false, {failed, "a fault of its own"}, {required}},
      {"DISABLED_PeerProbe.Passes", true, true, {"[       OK ]"}, {skipped, failed}},
  };
  for (const Case& c : cases) {
    // The variable is removed rather than just left unset, because this test may itself run with
    // it set and the child would inherit it.
    const std::string env = c.required ? "AGENT_REQUIRE_PEERS=1" : "-u AGENT_REQUIRE_PEERS";
    // run_command reads standard output only, so 2>&1 brings in what the probe writes to standard
    // error. The filter is a full test name, which keeps this test from starting itself again.
    const CommandOutput run = run_command("env " + env + " '" + self +
                                          "' --gtest_also_run_disabled_tests --gtest_filter=" + c.test + " 2>&1");
    const std::string name = std::string(c.test) + (c.required ? " (peers required)" : "");
    // A command that could not start has status -1, which agrees with a case expected to fail; the
    // texts looked for below still catch it, as its output is empty.
    EXPECT_EQ(run.status == 0, c.passes) << name << "\n" << run.output;
    for (const std::string& text : c.shown) EXPECT_NE(run.output.find(text), std::string::npos) << name << ": " << text;
    for (const std::string& text : c.not_shown) {
      EXPECT_EQ(run.output.find(text), std::string::npos) << name << ": " << text << "\n" << run.output;
    }
  }
}

}  // namespace
}  // namespace test_support
