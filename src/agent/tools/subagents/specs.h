// The sub-agent kinds: a constant table of four rows (explore, plan, coder,
// review), each with its one-line description, its system prompt (a template
// for the prompt engine), its tool allow-list, turn limit and wall-clock
// budget. The row order is the order of the tool description, of the
// schema's "enum" and of name lookup. Immutable; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace agent::tools::subagents {

struct SubagentSpec {
  std::string_view name;
  std::string_view description;
  std::string_view system_prompt;  // a template: it includes the shared partials
  std::span<const std::string_view> tools;
  uint64_t max_turns;
  uint64_t wall_clock_secs;
};

std::span<const SubagentSpec> subagent_specs();
// Exact, case-sensitive match; nullptr for no kind.
const SubagentSpec* find_spec(std::string_view name);
// A kind that can change the working tree: its allow-list holds a tool whose
// traits row says it writes the tree (write, edit, bash). Decided from the
// list, never from the kind's name.
bool is_writer(const SubagentSpec& spec);

}  // namespace agent::tools::subagents
