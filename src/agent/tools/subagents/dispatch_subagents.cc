/*
 * Turns one tool call into a batch of sub-agent runs and returns their results as a JSON array in
 * the order of the request. The whole list is checked first, so a bad entry fails the call before
 * any child starts. Each child then becomes its own task on the caller's executor; writer kinds
 * share one lock and so run one at a time, the others run freely. From there on a child's failure
 * is a row in the array, not a failure of the call. A shared stop mark tells children that have
 * not started that the call is over.
 */
#include "agent/tools/subagents/dispatch_subagents.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"
#include "runtime/mutex.h"
#include "telemetry/log.h"

namespace agent::tools::subagents {
namespace {

const telemetry::Logger log{"agent::tools::dispatch_subagents"};

constexpr std::string_view kHead =
    "Dispatch one or more specialized subagents to work in parallel. Each subagent runs as its own chat session "
    "with a fresh context, scoped tools, and a focused system prompt. Use this to delegate context-heavy research, "
    "planning, coding, or review work so the main conversation stays focused. Results come back in the order you "
    "listed the subagents. Available subagents:\n";
// These sentences promise the model how call() behaves, such as coders running one after another.
// A change to the lock or to the order of results has to be reflected here and in the head above.
constexpr std::string_view kGuidelines =
    "\nGuidelines: - Always set a concise `title` (a few words) that states the reason for each subagent \xE2\x80\x94 "
    "the chat UI shows this title to the user. - Subagents see nothing of your conversation. Each `prompt` must "
    "stand alone: the goal, the scope to work within and what is not theirs, and what a finished answer contains. "
    "- Use the right subagent for the job (don't use `coder` for read-only research). - Batch independent tasks in "
    "one call so they run in parallel. `coder` subagents in one call run one after another, because they share the "
    "working tree; never give two of them the same files. - A long result reaches you with its middle cut: the "
    "start and the end are kept.";

// The kinds come from subagent_specs(), so a new row there appears in the text without an edit
// here. Each row ends in a newline and the guidelines begin with one, which leaves a blank line
// between them.
std::string build_description() {
  std::string out(kHead);
  for (const SubagentSpec& spec : subagent_specs()) {
    out += "- `";
    out += spec.name;
    out += "`: ";
    out += spec.description;
    out += '\n';
  }
  out += kGuidelines;
  return out;
}

// Marks the batch stopped when the call ends, however it ends: children still
// waiting for the working-tree lock then never start.
class StopOnExit {
 public:
  explicit StopOnExit(std::shared_ptr<BatchStop> stop) : stop_(std::move(stop)) {}
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  // A destructor also runs when the coroutine is destroyed while suspended, which no statement at
  // the end of call() would cover. On the normal path every child has been joined by then and the
  // mark changes nothing.
  ~StopOnExit() { stop_->stopped = true; }

 private:
  // Shared with the children through ChildRun::stop, so the mark can still be read after the
  // call's own frame is gone.
  std::shared_ptr<BatchStop> stop_;
};

// One child: the lock first (writer kinds only), then the run, then the lock
// goes back, so a writer holds the tree for its whole run and clean-up.
runtime::Task<SubagentResult> child_task(std::shared_ptr<ChildRuns> runs, ChildRun child,
                                         std::shared_ptr<runtime::AsyncMutex> tree_lock) {
  // Stays empty for kinds without a lock. As a local it releases the lock when the coroutine ends,
  // also when run() throws, so the next writer is not blocked. The parameters are taken by value
  // because the task can outlive the statement that spawned it.
  std::optional<runtime::AsyncMutex::Guard> guard;
  if (tree_lock) guard.emplace(co_await tree_lock->lock());
  // The stop mark is not looked at here, even after a long wait for the lock; it travels inside
  // `child` to run().
  SubagentResult result = co_await runs->run(std::move(child));
  co_return result;
}

// Stands in for a child whose task ended without a result, so the array keeps one row per request.
// The title and ids stay empty: result_json then leaves out `title` and `assistant_message_id` but
// still writes an empty `session_id`.
SubagentResult failed_child(std::string_view name, std::string_view error) {
  SubagentResult r;
  r.name = std::string(name);
  r.status = "error";
  r.result = "child task failed: " + std::string(error);
  return r;
}

}  // namespace

// The table is a function-local static: built on the first call, thread-safe by the language, and
// shared by reference from then on.
const Fields<SubagentInvocation>& SubagentInvocation::fields() {
  static const Fields<SubagentInvocation> table = [] {
    // The kinds of specs.h, in table order (a test holds the two together).
    const Prop names =
        Prop("Subagent name (one of the registered specs).").enumerate({"explore", "plan", "coder", "review"});
    return Fields<SubagentInvocation>()
        .field("name", &SubagentInvocation::name, names)
        .field("title", &SubagentInvocation::title,
               Prop("Short human-readable reason for this subagent (shown in the UI). A few words, "
                    "e.g. \"Find auth middleware\"."),
               kListedRequired)
        .field("prompt", &SubagentInvocation::prompt,
               Prop("Self-contained task: the goal, the scope and boundaries, and what the answer must contain."));
  }();
  return table;
}

const Fields<DispatchSubagentsArgs>& DispatchSubagentsArgs::fields() {
  // The item schema is taken from the invocation's own table, so a field added there shows up here
  // too. The minimum of one is stated in the schema, and plan_batch checks it again.
  static const Fields<DispatchSubagentsArgs> table = Fields<DispatchSubagentsArgs>().field(
      "agents", &DispatchSubagentsArgs::agents, Prop().items(SubagentInvocation::fields().schema()).min_items(1),
      kRequiredList);
  return table;
}

// All or nothing: the first bad entry in list order ends the planning with an error, and children
// already built are dropped. No session has been opened at that point, so there is nothing to
// undo.
std::expected<std::vector<ChildRun>, ToolError> plan_batch(const std::vector<SubagentInvocation>& agents,
                                                           const SubagentLimits& limits) {
  if (agents.empty()) return std::unexpected(ToolError::msg("agents must be a non-empty list"));
  // The cap limits the size of the list, not how many run at once: with a cap of 4, four agents
  // pass and five are refused, even if all are writers that would take turns.
  const uint64_t cap = limits.max_parallelism.value_or(kDefaultMaxParallelism);
  if (agents.size() > cap) {
    return std::unexpected(ToolError::msg("dispatch_subagents: " + std::to_string(agents.size()) +
                                          " agents requested but the cap is " + std::to_string(cap) +
                                          ". Batch into fewer invocations or increase subagent_max_parallelism."));
  }
  std::vector<ChildRun> children;
  children.reserve(agents.size());
  for (const SubagentInvocation& invocation : agents) {
    // Trimming serves only this test. The child gets the prompt exactly as written, outer blanks
    // included.
    if (base::trim(invocation.prompt).empty()) {
      return std::unexpected(
          ToolError::msg("dispatch_subagents: invocation for `" + invocation.name + "` has an empty prompt"));
    }
    // The child keeps this pointer for its whole life, so it has to point at a row of the lasting
    // table and never at a copy.
    const SubagentSpec* spec = find_spec(invocation.name);
    if (spec == nullptr) {
      return std::unexpected(ToolError::msg("dispatch_subagents: unknown subagent `" + invocation.name +
                                            "`. Check the registered names in the tool description."));
    }
    ChildRun child;
    child.spec = spec;
    child.title = invocation.title ? std::string(base::trim(*invocation.title)) : std::string();
    child.prompt = invocation.prompt;
    // A limit set for the run replaces the kind's own value in either direction: with 50 set, a
    // kind with 20 gets 50 and one with 80 gets 50 as well.
    child.max_turns = limits.max_turns.value_or(spec->max_turns);
    child.wall_clock_secs = limits.wall_clock_secs.value_or(spec->wall_clock_secs);
    children.push_back(std::move(child));
  }
  return children;
}

// Empty optional fields are left out rather than written as empty strings, so a reader can take
// the presence of `title` or `assistant_message_id` to mean there is one.
std::string result_json(const SubagentResult& r) {
  base::Json out = base::Json::object();
  out["name"] = r.name;
  if (!r.title.empty()) out["title"] = r.title;
  out["session_id"] = r.session_id;
  if (!r.assistant_message_id.empty()) out["assistant_message_id"] = r.assistant_message_id;
  out["status"] = r.status;
  out["result"] = r.result;
  out["input_tokens"] = r.input_tokens;
  out["output_tokens"] = r.output_tokens;
  return base::to_compact(out);
}

// Each row is already finished JSON, so joining with commas inside brackets is enough. An empty
// list gives `[]`.
std::string serialize_batch_results(const std::vector<SubagentResult>& results) {
  std::string out = "[";
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out += ',';
    out += result_json(results[i]);
  }
  out += ']';
  return out;
}

// The description is built once here and kept as a member instead of being put together again each
// time it is asked for.
DispatchSubagentsTool::DispatchSubagentsTool(std::shared_ptr<ChildRuns> runs, std::string parent_session_id,
                                             std::string parent_message_id, SubagentLimits limits)
    : runs_(std::move(runs)),
      parent_session_id_(std::move(parent_session_id)),
      parent_message_id_(std::move(parent_message_id)),
      limits_(limits),
      description_(build_description()) {}

runtime::Task<ToolResult> DispatchSubagentsTool::call(DispatchSubagentsArgs args, llm::ToolCallContext) {
  auto planned = plan_batch(args.agents, limits_);
  // Returns before the batch is logged or anything is spawned, so a refused request leaves no
  // `spawning batch` line.
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  std::vector<ChildRun> children = std::move(*planned);

  std::string names;
  for (const ChildRun& c : children) {
    if (!names.empty()) names += ',';
    names += c.spec->name;
  }
  log.info("dispatch_subagents: spawning batch", {{"parent_session_id", parent_session_id_},
                                                  {"parent_message_id", parent_message_id_},
                                                  {"count", static_cast<uint64_t>(children.size())},
                                                  {"names", names}});

  auto stop = std::make_shared<BatchStop>();
  // Declared before the first spawn, so there is no moment at which a child exists and leaving the
  // call would fail to set the mark.
  const StopOnExit stop_on_exit(stop);
  // Made anew for each call, so it puts the writers of this batch in turn and knows nothing of
  // other calls.
  auto tree_lock = std::make_shared<runtime::AsyncMutex>();
  const runtime::Executor ex = co_await asio::this_coro::executor;

  // Spawned in list order, so writers ask for the lock in that order.
  std::vector<std::pair<std::string, runtime::JoinHandle<SubagentResult>>> tasks;
  tasks.reserve(children.size());
  for (ChildRun& child : children) {
    // Copied out before `child` is moved into its task, because the join loop still needs the kind
    // to label a failure.
    std::string kind(child.spec->name);
    std::shared_ptr<runtime::AsyncMutex> lock = is_writer(*child.spec) ? tree_lock : nullptr;
    // Has to be set before the move on the next line; afterwards `child` no longer belongs to this
    // loop.
    child.stop = stop;
    tasks.emplace_back(std::move(kind), runtime::spawn(ex, child_task(runs_, std::move(child), std::move(lock))));
  }

  // Joined in list order: the array's order is the list's whatever the
  // children's finishing order.
  std::vector<SubagentResult> results;
  results.reserve(tasks.size());
  // Waiting on them one by one costs no parallelism, since all are already running. A child that
  // finishes early has its result held by the handle until its turn.
  for (auto& [kind, handle] : tasks) {
    runtime::JoinResult<SubagentResult> joined = co_await handle.join();
    // Both tests are needed: the value may only be taken when the task ended well and actually
    // left one.
    if (joined.ok() && joined.value) {
      results.push_back(std::move(*joined.value));
      continue;
    }
    // An aborted task is given a fixed word in place of the error text, so the row reads `child
    // task failed: aborted`.
    const std::string error = joined.aborted() ? std::string("aborted") : joined.error;
    log.warn("dispatch_subagents: child task failed", {{"error", error}, {"subagent", kind}});
    results.push_back(failed_child(kind, error));
  }

  std::string statuses;
  for (const SubagentResult& r : results) {
    if (!statuses.empty()) statuses += ',';
    // Gives a line such as `explore=done,coder=error`, in list order, to hold against the names
    // logged at the start.
    statuses += r.name + "=" + r.status;
  }
  log.info("dispatch_subagents: batch complete", {{"parent_session_id", parent_session_id_},
                                                  {"parent_message_id", parent_message_id_},
                                                  {"count", static_cast<uint64_t>(results.size())},
                                                  {"statuses", statuses}});
  // Reached even when every child failed: the call itself succeeds and the model reads each
  // `status`.
  co_return serialize_batch_results(results);
}

}  // namespace agent::tools::subagents
