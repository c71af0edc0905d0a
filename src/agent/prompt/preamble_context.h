// The values the system prompt templates read (the preamble context), the
// rules that derive some of them, and the summary block that follows the
// rendered preamble.
//
// Plain values and pure functions, except preamble_cwd (reads the process's
// current directory). Safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/session.h"
#include "template/template.h"

namespace agent::prompt {

// A configured MCP server that failed to connect for this run.
struct UnavailableMcpServer {
  std::string name;
  std::string reason;
};

// Every key the templates read; to_value() always carries all of them,
// because the templates treat a missing key as an error.
struct PreambleContext {
  std::vector<std::string> tools;  // model-visible names, in registration order
  bool slack = false;
  bool unattended = false;
  std::string file_access = "write";  // file_access_key()
  std::vector<std::string> mcp_connected;
  std::vector<UnavailableMcpServer> mcp_unavailable;
  std::vector<std::string> mcp_guides;  // mcp_guide_names()
  bool connections_failed = false;
  bool vision = false;
  std::string context;  // the run's context blocks; may be empty
  std::string today;    // today_text()
  std::string cwd;      // preamble_cwd(); may be empty

  // The map in template order: tools, slack, unattended, file_access, mcp,
  // mcp_connected, mcp_unavailable, mcp_guides, connections_failed, vision,
  // context, today, cwd. `mcp` is derived: any of the three lists non-empty.
  tmpl::Value to_value() const;
};

// "write" for no mode and for Write, "read_only", "uploads_only".
std::string file_access_key(std::optional<session::FileAccess> mode);

// The UTC date as "Thursday, 2026-10-29".
std::string today_text(std::chrono::system_clock::time_point now);

// Whether a skill stands for an MCP server's guide: its name is longer than
// three bytes and begins with "mcp_", and its path begins with "mcp://" and
// holds no "#" (a "#" marks a skill the server serves, not its guide).
bool is_mcp_guide(std::string_view skill_name, std::string_view skill_path);

// The working directory shown to the model: `run_cwd`, else the process's
// current directory, else empty; invalid UTF-8 replaced.
std::string preamble_cwd(const std::optional<std::filesystem::path>& run_cwd);

// The block that follows the rendered preamble when the session carries a
// summary of its earlier conversation: a fixed header, then the summary.
std::string summary_block(std::string_view summary);

}  // namespace agent::prompt
