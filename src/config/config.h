// The runner configuration that AgentRunner owns, and the compaction settings
// of one model. The process builds Config with every field absent, so the
// built-in compaction table and the agent build's own defaults apply. Plain
// values: copy freely; const methods are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct ModelCompaction {
  uint64_t context_window = 128000;  // tokens
  uint8_t threshold_pct = 80;        // share of the window at which to compact
  bool compaction_enabled = true;
  bool operator==(const ModelCompaction&) const = default;
};

struct Config {
  // Exact model name to its settings; consulted before the built-in table.
  std::optional<std::map<std::string, ModelCompaction, std::less<>>> compaction_by_model;
  // Overrides the agent build consults before its own defaults.
  std::optional<uint64_t> max_output_tokens;  // the agent build's default is 32768
  std::optional<double> temperature;          // clamped to 0..2 by the agent build
  std::optional<uint64_t> max_file_size;      // bytes the file tools read or write; the build's default is 1 MiB
  std::optional<std::string> default_reasoning_effort;           // when a run asks for reasoning without an effort
  std::optional<std::vector<std::filesystem::path>> skill_dirs;  // where runs without loaded skills look
  bool read_tracking = true;                                     // edits must follow a read of the same file
  // The sub-agent batches: the most children one call may hold (5 when
  // unset), and limits that replace every kind's own turn limit and
  // wall-clock budget (whole seconds).
  std::optional<uint64_t> subagent_max_parallelism;
  std::optional<uint64_t> subagent_max_turns;
  std::optional<uint64_t> subagent_wall_clock_secs;

  // The entry of `compaction_by_model` for the exact name, else the built-in
  // entry for it, else the general default (128000, 80, true). Names match
  // whole and case-sensitively.
  ModelCompaction resolve_model_compaction(std::string_view model_name) const;
};

}  // namespace config
