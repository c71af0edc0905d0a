// The `bash` tool: one shell command for the model, run in the run's working
// directory inside the command sandbox, either in the foreground (bounded by
// a timeout of at most 600 s, its output cut to what the model can take) or
// in the background (output to a log under ".nivra/scratch/", stopped by a
// watchdog after at most an hour).
//
// One BashTool per run, behind the gate in exclusive mode. Lives on the loop;
// a background command is carried on by one detached task of the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tools/frame/agent_tool.h"
#include "runtime/child_process.h"
#include "sandbox/sandbox.h"

namespace agent::tools::shell {

struct BashArgs {
  std::string command;
  std::optional<uint64_t> timeout;
  bool background = false;
  // Personal values the reveal hook hands the command as environment
  // variables ("nivra_pii_env": {"NIVRA_PII_1": value, ...}), so they are
  // never spliced into the command text. Other names are ignored: the member
  // must not let anyone set PATH or LD_PRELOAD for the command.
  std::vector<std::pair<std::string, std::string>> pii_env;

  static const Fields<BashArgs>& fields();
};

class BashTool final : public TypedTool<BashArgs> {
 public:
  BashTool(sandbox::Sandbox sandbox, std::filesystem::path root);

  std::string_view name() const override { return "bash"; }
  std::string_view description() const override;
  bool parallel_safe() const override { return false; }

  runtime::Task<ToolResult> call(BashArgs args, llm::ToolCallContext context) override;

  // The background path for `command` (the shell and its arguments), which
  // it prepares in the sandbox itself, with the personal values' variables.
  runtime::Task<ToolResult> start_in_background(runtime::ChildSpec command, std::optional<uint64_t> timeout,
                                                std::vector<std::pair<std::string, std::string>> pii_env = {});

 private:
  sandbox::Sandbox sandbox_;
  std::filesystem::path root_;
};

namespace bash {

inline constexpr std::chrono::seconds kMaxForegroundTimeout{600};
inline constexpr std::chrono::seconds kBackgroundLimit{3600};
inline constexpr std::size_t kKeptHead = 8192;
inline constexpr std::size_t kKeptTail = 24576;
inline constexpr uint64_t kLogCap = 64ull << 20;
inline constexpr std::size_t kLogReadSize = 8192;
inline constexpr std::string_view kLogCapMarker = "\n...[log capped; later output dropped]\n";

// The argument when given and not 0, else `fallback`; at most 600 s.
std::chrono::seconds foreground_timeout(std::optional<uint64_t> arg, std::chrono::nanoseconds fallback);
// The argument when between 1 and 3599, else 3600 s.
std::chrono::seconds background_limit(std::optional<uint64_t> arg);

// The first `head` and last `tail` bytes (moved to character boundaries)
// around "\n…[{n} bytes of output cut]…\n"; the text itself when it fits.
std::string cut_middle(std::string_view text, std::size_t head, std::size_t tail);

// "Exit code: 3", "Killed by signal 9 (SIGKILL)", "Exit code: -1" for a
// child whose status could not be had; none for exit code 0.
std::optional<std::string> exit_note(const runtime::ExitStatus& status);

// Removes control sequences, operating-system commands and two-character
// escapes.
std::string strip_ansi(std::string_view text);

// Shared by the two drains of one background command: the log and how many
// bytes both streams have produced.
struct BackgroundLog {
  explicit BackgroundLog(int fd, uint64_t cap = kLogCap) : fd(fd), cap(cap) {}
  ~BackgroundLog();
  BackgroundLog(const BackgroundLog&) = delete;
  BackgroundLog& operator=(const BackgroundLog&) = delete;
  int fd;
  uint64_t cap;
  uint64_t produced = 0;
  bool capped = false;  // the cap marker is written
};

// Copies `stream` into the log until its end, keeping the log at its cap
// (kLogCap) (with the cap marker after the last kept bytes) and reading on after
// the cap so the command never blocks on a full pipe.
runtime::Task<void> drain_to_log(asio::posix::stream_descriptor* stream, BackgroundLog& log);

// Creates "<root>/.nivra/scratch/bg-{ms}[-{n}].log" without following any
// link below `root` and without reusing an existing file. Gives the open
// descriptor and the path relative to root.
base::Result<std::pair<int, std::string>> create_background_log(const std::filesystem::path& root, uint64_t ms);

}  // namespace bash

}  // namespace agent::tools::shell
