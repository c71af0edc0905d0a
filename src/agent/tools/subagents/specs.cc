/*
 * Holds the sub-agent kinds as constant data and answers lookups over it, with no state that
 * changes. Each row of kSpecs ties a description and a prompt template to one of two tool lists;
 * the prompt tells the model its bounds, while the list is what is_writer reads. Callers take the
 * whole table through subagent_specs or a single row through find_spec. The views, spans and row
 * pointers all refer to static storage, so they stay valid for as long as the program runs.
 */
#include "agent/tools/subagents/specs.h"

#include <algorithm>

#include "agent/tools/frame/tool_traits.h"

namespace agent::tools::subagents {
namespace {

// Shared by explore, plan and review. Adding a tool that writes the tree here would turn all three
// into writers at once, and their children would then queue for the working-tree lock instead of
// running alongside.
constexpr std::string_view kReadOnlyTools[] = {"read",       "grep",          "find_files", "list_dir",
                                               "load_skill", "search_skills", "webfetch",   "websearch"};
// Holds the file tools and bash but neither webfetch nor websearch. One tree-writing entry is
// enough to make the kind a writer.
constexpr std::string_view kCoderTools[] = {"read",       "write",    "edit",       "bash",         "grep",
                                            "find_files", "list_dir", "load_skill", "search_skills"};

// Each prompt ends with a line feed; the trust rule comes from the shared
// partial, so every prompt says it in the same words as the main one.
constexpr std::string_view kExplorePrompt =
    "You are the **explore** subagent. The orchestrator delegated a research task to you.\n"
    "\n"
    "Your job is to investigate the codebase, files, or external sources and return a focused, accurate summary. "
    "You CANNOT modify files, run shell commands, or call integrations \xE2\x80\x94 you are read-only.\n"
    "\n"
    "Rules:\n"
    "- Read files, grep, and search the web to gather evidence. Batch independent reads/searches in parallel.\n"
    "- Do not speculate. Cite specific file paths and line numbers when you make a claim.\n"
    "- {% include \"partials/trust.j2\" %}\n"
    "- Say plainly what you looked for and could not find. Separate what you confirmed from what you infer.\n"
    "- Stop as soon as you have enough to answer the original task \xE2\x80\x94 do not explore for its own sake.\n"
    "- Your final response is the only thing the parent agent sees. Make it complete and self-contained: the "
    "conclusion first, then the supporting evidence.\n"
    "- Aim for ~500 tokens of summary unless the task explicitly asks for more detail.\n"
    "\n"
    "If the task is ambiguous, do your best with the most reasonable interpretation rather than asking for "
    "clarification.\n";

// The include tag is template text, so the length the test pins (665 bytes) is that of the
// unrendered string. Any change of wording here needs the matching number in the test.
constexpr std::string_view kPlanPrompt =
    "You are the **plan** subagent. The orchestrator delegated a planning task to you.\n"
    "\n"
    "Your job is to read the relevant code and produce an actionable plan as a numbered list of steps. You CANNOT "
    "modify files or run shell commands.\n"
    "\n"
    "Rules:\n"
    "- Investigate the actual code before planning. Do not invent structure.\n"
    "- Verify assumptions against the codebase \xE2\x80\x94 do not plan around APIs or files you have not read.\n"
    "- {% include \"partials/trust.j2\" %}\n"
    "- Each step must be concrete enough that another agent could execute it without re-investigating.\n"
    "- Your final response is the only thing the parent agent sees. Give the numbered steps there, with a one-line "
    "summary first.\n";

// In the dash's byte escapes the space after \x94 ends the escape; a hex digit right behind it
// would be read as part of the number.
constexpr std::string_view kCoderPrompt =
    "You are the **coder** subagent. The orchestrator delegated an implementation task to you.\n"
    "\n"
    "Your job is to make the requested change to the codebase. You can read, write, and edit files, run shell "
    "commands (build, test, lint), and search the codebase.\n"
    "\n"
    "Rules:\n"
    "- Make the smallest correct change. Do not refactor unrelated code. Match existing naming, types, and "
    "patterns in the surrounding code.\n"
    "- Verify the change compiles / passes tests (run the project's standard build/test command). If you could not "
    "verify, say so and why \xE2\x80\x94 never report untested work as done.\n"
    "- {% include \"partials/trust.j2\" %}\n"
    "- Stay inside the working directory. Do not touch files outside the project workspace.\n"
    "- Your final response is the only thing the parent agent sees. State what you changed (file paths + one-line "
    "summary each) and the verification result. Reference the full diff only when it's small enough to be useful "
    "inline.\n";

// The promise not to modify files holds through the tool list paired with this prompt in kSpecs,
// not through the wording.
constexpr std::string_view kReviewPrompt =
    "You are the **review** subagent. The orchestrator delegated a code review task to you.\n"
    "\n"
    "Your job is to read the specified change and report problems. You CANNOT modify files or run shell commands.\n"
    "\n"
    "Rules:\n"
    "- Read the actual diff / files. Do not invent issues.\n"
    "- Report problems in priority order: correctness bugs, security issues, regressions, then style.\n"
    "- For each issue, cite the file path and line number, explain the problem, and suggest a fix.\n"
    "- {% include \"partials/trust.j2\" %}\n"
    "- If the change is fine, say so explicitly \xE2\x80\x94 do not manufacture issues.\n"
    "- Your final response is the only thing the parent agent sees.\n";

// The last two numbers of a row are max_turns and then wall_clock_secs. Both are uint64_t, so
// swapping them still compiles: coder's 30, 1800 means 30 turns within half an hour, the others
// get 30 turns within ten minutes. A configured limit replaces these values for every kind.
constexpr SubagentSpec kSpecs[] = {
    {"explore",
     "Read-only research agent. Use to investigate the codebase, files, or web without bloating the main context.",
     kExplorePrompt, kReadOnlyTools, 30, 600},
    {"plan", "Read-only planner. Investigates the code and produces a written plan for the orchestrator.", kPlanPrompt,
     kReadOnlyTools, 30, 600},
    {"coder",
     "Implementation agent. Reads, writes, edits files and runs shell commands to complete a scoped coding task.",
     kCoderPrompt, kCoderTools, 30, 1800},
    {"review", "Read-only code reviewer. Reads a change and reports correctness, security, and style problems.",
     kReviewPrompt, kReadOnlyTools, 30, 600},
};

}  // namespace

std::span<const SubagentSpec> subagent_specs() { return kSpecs; }

// Scans the rows in order and returns a pointer into kSpecs itself, which the caller must not
// free. "Explore" finds nothing, as the comparison is by exact bytes.
const SubagentSpec* find_spec(std::string_view name) {
  for (const SubagentSpec& spec : kSpecs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Stops at the first tool that writes: for coder "read" does not count and "write" settles it. An
// empty list gives false.
bool is_writer(const SubagentSpec& spec) {
  return std::any_of(spec.tools.begin(), spec.tools.end(), [](std::string_view t) { return traits_of(t).writes_tree; });
}

}  // namespace agent::tools::subagents
