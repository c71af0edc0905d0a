// Shared by the tool tests: a scratch root and one call of a tool through the
// gate, the way the agent loop makes it.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/tools/gate.h"
#include "runtime/testing.h"
#include "tests/support/temp_dir.h"

namespace agent::tools::testing {

struct Outcome {
  std::string text;
  bool error = false;
};

inline Outcome call_tool(const std::shared_ptr<AgentTool>& tool, const std::string& arguments,
                         const ToolGate& gate = ToolGate()) {
  Gated gated(tool, gate);
  llm::ToolOutput out = runtime::testing::run([&]() { return gated.call(arguments, {"call_1"}); });
  return {out.joined_text(), out.is_error};
}

inline void put(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace agent::tools::testing
