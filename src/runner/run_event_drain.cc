// The event drain of one run: its events become the run's steps, snapshots,
// usage, tool exchanges and the session's next state.
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent/checkpoint.h"
#include "agent/history/budget.h"
#include "base/env.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "project_fs/workspace_root.h"
#include "runner/agent_runner.h"
#include "runner/compaction.h"
#include "runner/snapshot_sender.h"
#include "runtime/blocking.h"
#include "telemetry/log.h"

namespace runner {
namespace {

const telemetry::Logger log{"agent::runner::agent_runner::drain"};

constexpr size_t kOutputPreviewChars = 200;

// Quoting each item keeps a comma or quote inside a name from looking like a separator: the items
// a and b give ["a", "b"], and no items give [].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

runtime::Task<base::Result<void>> mark_checkpoint_persisted(std::string session_id) {
  // The closure owns the session id, so the work on the blocking pool does not depend on the
  // caller's string. The checkpoint work goes there to keep it from holding up the coroutine's own
  // thread.
  auto mark = [session_id = std::move(session_id)] {
    return agent::checkpoint::mark_persisted_at(project_fs::default_workspace_root(), session_id);
  };
  co_return co_await runtime::on_blocking_pool(std::move(mark));
}

// A plain function, so the compaction's input is built outside the drain's
// coroutine frame (g++ 12 mangles that aggregate when a long coroutine moves
// it into the call).
runtime::Task<compaction::CompactionOutcome> compact_after_run(
    const manager::WorkspaceManagerClient& client, const SessionTurn& turn, const config::ModelCompaction& settings,
    const RunSkills& skills, std::vector<std::string> markers, std::optional<std::vector<llm::Message>> transcript,
    uint64_t context_tokens) {
  // Built on the first call and shared by later runs; C++ makes the initialization of a local
  // static safe when runs reach it at the same time.
  static const compaction::CompletionModelBuilder summary_model = compaction::litellm_model_builder();
  compaction::CompactionInput input{turn, settings, skills.skills};
  input.skill_markers = std::move(markers);
  input.transcript = std::move(transcript);
  input.provider_context_tokens = context_tokens;
  return compaction::compact_between_runs(client, summary_model, std::move(input));
}

}  // namespace

uint64_t cache_hit_pct(uint64_t cache_read_tokens, uint64_t input_tokens) {
  // Without input tokens there is nothing to divide by, so the rate is 0.
  if (input_tokens == 0) return 0;
  // Dividing as doubles avoids the integer overflow that multiplying a large count by 100 first
  // could cause. round goes to the nearest whole: 1 of 3 gives 33, 2 of 3 gives 67.
  const double pct = std::round(static_cast<double>(cache_read_tokens) / static_cast<double>(input_tokens) * 100.0);
  // The negated comparison also sends a NaN to 0, which `pct <= 0` would let through.
  if (!(pct > 0)) return 0;
  // As a double this bound is 2^64, the first value that does not fit. Casting it or anything
  // larger to uint64_t is undefined, so it is clamped before the cast. The result is not capped at
  // 100: more cached than input tokens give a higher figure.
  if (pct >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(pct);
}

std::string usage_provider() {
  auto value = base::utf8_env("USAGE_PROVIDER");
  // Trimming only decides whether the variable counts as set; the value itself is returned with
  // its blanks, so " openai " stays " openai ".
  if (value && !base::trim(*value).empty()) return *value;
  return "litellm";
}

runtime::Task<base::Result<void>> AgentRunner::finalize_with_usage(const SessionTurn& turn, std::string status,
                                                                   std::string content, const llm::Usage& usage) {
  // No assistant message means nothing to finalize. This counts as success, so store_run_record
  // does not fail the run over it.
  if (turn.assistant_id.empty()) {
    log.debug("skipping finalize: no assistant_id", {{"session_id", turn.session_id}});
    co_return base::Result<void>{};
  }
  const std::string provider = usage_provider();
  // Logged before the request is filled, because status and content are moved into it below and
  // would no longer hold their values.
  log.debug("finalizing message with usage billing", {{"session_id", turn.session_id},
                                                      {"message_id", turn.assistant_id},
                                                      {"status", status},
                                                      {"model", turn.model},
                                                      {"provider", provider},
                                                      {"input_tokens", usage.input_tokens},
                                                      {"output_tokens", usage.output_tokens},
                                                      {"cache_read_tokens", usage.cached_input_tokens},
                                                      {"cache_write_tokens", usage.cache_write_tokens},
                                                      {"reasoning_tokens", usage.reasoning_tokens},
                                                      {"content_len", static_cast<uint64_t>(content.size())}});
  proto::FinalizeMessageRequest request;
  request.set_session_id(turn.session_id);
  request.set_message_id(turn.assistant_id);
  request.set_status(std::move(status));
  request.set_content(std::move(content));
  request.set_success(true);
  request.set_user_id(turn.user_id);
  request.set_model(turn.model);
  request.set_provider(provider);
  request.set_input_tokens(usage.input_tokens);
  request.set_output_tokens(usage.output_tokens);
  request.set_cache_read_tokens(usage.cached_input_tokens);
  request.set_cache_write_tokens(usage.cache_write_tokens);
  request.set_reasoning_tokens(usage.reasoning_tokens);
  auto sent = co_await client_.finalize_message(std::move(request));
  if (!sent) {
    log.warn(
        "failed to finalize message with usage",
        {{"error", sent.error().to_string()}, {"session_id", turn.session_id}, {"assistant_id", turn.assistant_id}});
    // The log above gets the whole error, the caller only its outermost message behind a fixed
    // prefix. store_run_record puts its own prefix in front of that.
    co_return base::fail("finalize_message rpc failed: " + sent.error().outermost());
  }
  co_return base::Result<void>{};
}

namespace {

// The drain of one run: one method per event kind, the bookkeeping between
// them in members. Lives in the drain's coroutine frame; the runner, the
// turn and the rest outlive it.
class EventDrain {
 public:
  // drain_ is missing from the list because it is default-initialized; members are set up in the
  // order of their declaration, so its steps exist by the time the snapshot sender receives them.
  EventDrain(runtime::Executor executor, AgentRunner& runner, RunEventSource& events, SessionTurn& turn,
             const config::ModelCompaction& compaction, const RunSkills& skills)
      : runner_(runner),
        events_(events),
        turn_(turn),
        compaction_(compaction),
        skills_(skills),
        snapshots_(std::move(executor), runner.client(), turn, drain_.steps) {}

  // Reads events until the source closes or a closing event ends the drain.
  runtime::Task<RunDrain> run(const Resume& resume) {
    // Seeding comes before the first event, so that steps of this run are appended after those of
    // the resumed one and seeded_steps_ marks the border between them.
    co_await seed(resume);
    bool ended = false;
    while (!ended) {
      std::optional<RunEvent> next = co_await events_.next();
      if (!next) break;
      // Overload resolution picks the handler by event type, so an event kind without an `on` does
      // not compile. The handler takes a reference into `next`, which stays alive until the
      // co_await is over. A successful Done answers false, so reading goes on until the source
      // closes.
      ended = co_await std::visit([this](auto& e) { return on(e); }, *next);
    }
    // The last state always goes.
    co_await snapshots_.finish();
    // Reached with the flag unset when the source closed without a Done or Paused event, and after
    // an Error. The flag keeps the exchanges from being stored twice.
    if (!exchanges_persisted_) {
      // The interruption text goes into a copy: the stored exchanges need a result for each call,
      // while the steps handed back to the caller keep the empty content of a call that never
      // returned. What is left in tool_steps_ by now is exactly those calls.
      run_steps::Steps marked = drain_.steps;
      run_steps::mark_interrupted_tools(marked, std::move(tool_steps_));
      note_stored(co_await runner_.persist_tool_exchanges(turn_, marked, std::nullopt, std::nullopt, seeded_steps_));
    }
    // drain_ is a member, so without the explicit move it would be copied. This empties the steps
    // the snapshot sender works from, which is why it has to finish first.
    co_return std::move(drain_);
  }

 private:
  // A resumed run continues the steps of the run it resumes; those calls
  // were stored as exchanges when that run paused, so only calls from here
  // on are stored again.
  runtime::Task<void> seed(const Resume& resume) {
    // A fresh run, or a resume without a message to look up, starts with no steps and
    // seeded_steps_ at 0.
    if (!resume.is_resume || turn_.assistant_id.empty()) co_return;
    // The session id is left empty here: the run is looked up by its message id.
    auto prior = co_await runner_.client().get_agent_run("", turn_.assistant_id);
    // Failing to load the earlier steps does not fail the resume. The run goes on as if it were
    // fresh, numbering its steps from 0.
    if (!prior) {
      log.warn("resume: GetAgentRun failed; continuing with empty run_steps", {{"error", prior.error().to_string()},
                                                                               {"session_id", turn_.session_id},
                                                                               {"assistant_id", turn_.assistant_id}});
      co_return;
    }
    drain_.steps = run_steps::steps_from_agent_run(*prior);
    // The call that paused was stored without content, so the user's answer goes into the last
    // tool step that is still empty. With a finished `read` and an open `ask`, the answer "yes"
    // lands in the `ask` step.
    if (resume.tool_result) run_steps::fill_last_empty_tool_content(drain_.steps, *resume.tool_result);
    // Taken after the seeding and before any event: with two seeded steps the first new call
    // becomes step 2, and persist_tool_exchanges is told to leave the two before it alone.
    seeded_steps_ = drain_.steps.size();
    log.info("resume: seeded run_steps from prior agent run",
             {{"session_id", turn_.session_id},
              {"assistant_id", turn_.assistant_id},
              {"step_count", static_cast<uint64_t>(drain_.steps.size())}});
  }

  void note_stored(const std::vector<ToolExchange>& exchanges) {
    for (const ToolExchange& exchange : exchanges) {
      auto it = step_calls_.find(exchange.step_index);
      // Maps the call id to the step index its output was stored under. Exchanges without output
      // are passed over, and so are steps with no entry in step_calls_, such as seeded ones.
      if (exchange.carries_output && it != step_calls_.end()) drain_.stored_outputs[it->second] = exchange.step_index;
    }
  }

  // Each handler answers whether the drain ends with its event.

  runtime::Task<bool> on(run_event::Text& text) {
    // The text is kept twice: `text` grows over the whole run, while `text_segment` holds what has
    // come since the last flush and becomes a step of its own once another kind of step follows.
    drain_.text += text.text;
    drain_.text_segment += text.text;
    co_return false;
  }

  runtime::Task<bool> on(run_event::Reasoning& reasoning) {
    // Flushed first, so that text streamed before the reasoning also stands before it in the
    // steps.
    run_steps::flush_text_segment(drain_.steps, drain_.text_segment);
    run_steps::push_reasoning_step(drain_.steps, reasoning.text);
    co_return false;
  }

  runtime::Task<bool> on(run_event::ToolCall& call) {
    log.info("tool_call received (bookkeeping)", {{"tool_call_id", call.call_id}, {"tool_name", call.tool_name}});
    run_steps::flush_text_segment(drain_.steps, drain_.text_segment);
    // Such a call gets no step, so its id is remembered to let the result handler drop the
    // matching result. The text before it is already flushed, and the snapshot is requested even
    // when more events are waiting.
    if (run_steps::is_unstored_tool(call.tool_name)) {
      skill_calls_.insert(call.call_id);
      snapshots_.request(true);
      co_return false;
    }
    // The index is read before push_back, so it is the position the new step is about to take. The
    // entry here goes away with the call's result, while the one in step_calls_ stays for
    // note_stored to turn a step back into its call id.
    tool_steps_[call.call_id] = drain_.steps.size();
    step_calls_[drain_.steps.size()] = call.call_id;
    run_steps::Step step;
    step.set_type(std::string(run_steps::kToolCall));
    step.set_name(call.tool_name);
    step.set_arguments(call.arguments.str());
    drain_.steps.push_back(std::move(step));
    // With more events queued the request is skipped, so a call whose result arrived in the same
    // burst does not cost a snapshot of its own.
    if (!events_.event_waiting()) snapshots_.request(true);
    co_return false;
  }

  runtime::Task<bool> on(run_event::ToolResult& result) {
    // Sizes only at info: the output is tool output.
    log.info("tool_result received (bookkeeping)",
             {{"tool_call_id", result.call_id}, {"output_len", static_cast<uint64_t>(result.output.size())}});
    log.debug("tool_result preview",
              {{"tool_call_id", result.call_id},
               {"output_preview", std::string(base::prefix_chars(result.output, kOutputPreviewChars))}});
    // A skill call has no step to fill. Without the early return its output would reach
    // set_tool_step_content with no index to say where it belongs.
    if (auto it = skill_calls_.find(result.call_id); it != skill_calls_.end()) {
      skill_calls_.erase(it);
      co_return false;
    }
    std::optional<size_t> index;
    // A result with an unknown call id leaves the index empty, and set_tool_step_content then has
    // to place it. A known id is erased, because whatever remains in the map is later treated as
    // unreturned or as the paused call.
    if (auto it = tool_steps_.find(result.call_id); it != tool_steps_.end()) {
      index = it->second;
      tool_steps_.erase(it);
    }
    run_steps::set_tool_step_content(drain_.steps, index, result.output);
    if (!events_.event_waiting()) snapshots_.request(false);
    co_return false;
  }

  runtime::Task<bool> on(run_event::Done& done) {
    // The run's own record below holds every step.
    co_await snapshots_.settle();
    log_done(done);
    measure_overhead(done);
    // Has to precede store_run_record, which sends the final step and the session's updated
    // context usage along with the run.
    record_final_turn(done);
    std::optional<std::string> persist_error = co_await store_run_record(done);
    // Collected before compaction, which takes `all` by move; `loaded_now` stays behind for the
    // session update.
    LoadedSkills skills = skills_loaded_this_run();
    // The exchanges are stored even when the run's record failed. No paused step or marker id
    // applies here, hence the two empty arguments.
    std::vector<ToolExchange> exchanges =
        co_await runner_.persist_tool_exchanges(turn_, drain_.steps, std::nullopt, std::nullopt, seeded_steps_);
    exchanges_persisted_ = true;

    // The transcript is copied in, not moved, because add_turn_to_session may still need it. The
    // context size is the last prompt plus the output: a prompt of 9 tokens and 5 of output give
    // 14, and the sum saturates instead of wrapping.
    const compaction::CompactionOutcome compacted = co_await compact_after_run(
        runner_.client(), turn_, compaction_, skills_, std::move(skills.all), done.transcript,
        base::saturating_add(done.last_prompt_tokens, done.usage.output_tokens));
    drain_.compacted = compacted.compacted;
    drain_.user_message_done = compacted.user_message_done;
    // The turn is appended here only when compaction did not take place. After a failed store it
    // is still added, but the flag keeps the model transcript out.
    if (!drain_.compacted) add_turn_to_session(done, std::move(exchanges), skills.loaded_now, !persist_error);

    // A run that could not be stored ends as an error: `completed` stays false, the source is
    // aborted and no further event is read. `model_error` stays false too, which tells this case
    // from an Error event.
    if (persist_error) {
      events_.abort();
      drain_.error = persist_error;
      co_return true;
    }
    drain_.completed = true;
    co_return false;
  }

  void log_done(const run_event::Done& done) const {
    const llm::Usage& usage = done.usage;
    log.info("agent_done event received",
             {{"session_id", turn_.session_id},
              {"message_id", turn_.assistant_id},
              {"model", turn_.model},
              {"input_tokens", usage.input_tokens},
              {"output_tokens", usage.output_tokens},
              {"cache_read_tokens", usage.cached_input_tokens},
              {"cache_write_tokens", usage.cache_write_tokens},
              {"cache_hit_pct", cache_hit_pct(usage.cached_input_tokens, usage.input_tokens)},
              {"reasoning_tokens", usage.reasoning_tokens},
              {"response_len", static_cast<uint64_t>(done.final_text.size())},
              {"last_prompt_tokens", done.last_prompt_tokens},
              {"context_window", turn_.session.clear_budget}});
  }

  // What the requests cost beyond the transcript (system prompt, tools, the
  // tokenizer's gap), kept on the session for its next budget.
  void measure_overhead(const run_event::Done& done) {
    // Without the transcript there is nothing to compare the prompt size with.
    if (!done.transcript) return;
    std::optional<uint64_t> overhead =
        turn_.session.cleared_tool_calls.with([&](const agent::history::ClearedSet& cleared) {
          return agent::history::measured_overhead_tokens(done.last_prompt_tokens, *done.transcript, cleared);
        });
    // When no overhead can be measured, the session keeps the value of an earlier run.
    if (!overhead) return;
    log.debug("measured request overhead (system prompt, tools, tokenizer gap)",
              {{"session_id", turn_.session_id}, {"overhead_tokens", *overhead}});
    turn_.session.overhead_tokens = overhead;
  }

  // The run's usage, its final text and step, and the session's context usage.
  void record_final_turn(const run_event::Done& done) {
    const llm::Usage& usage = done.usage;
    drain_.input_tokens = usage.input_tokens;
    drain_.output_tokens = usage.output_tokens;
    // Streamed text wins; the final text steps in only when nothing was streamed.
    if (drain_.text.empty()) drain_.text = done.final_text;
    // The open segment is flushed before the final message is pushed. A run that streamed "Hel"
    // and "lo" and ends with "Hello" still has one step, not two with the same text.
    run_steps::flush_text_segment(drain_.steps, drain_.text_segment);
    run_steps::push_final_message_step(drain_.steps, done.final_text);
    session::ContextUsage& context = turn_.session.context_usage;
    // These are totals over the session's runs, so the run's counts are added on; saturating keeps
    // a huge total at its maximum instead of wrapping to a small one.
    context.input_tokens = base::saturating_add(context.input_tokens, usage.input_tokens);
    context.output_tokens = base::saturating_add(context.output_tokens, usage.output_tokens);
  }

  // The run's record (CreateAgentRun) and the message's usage; the text of
  // what failed, which fails the run rather than leave a warm session that
  // the manager does not have.
  runtime::Task<std::optional<std::string>> store_run_record(const run_event::Done& done) {
    std::optional<std::string> persist_error;
    proto::CreateAgentRunRequest run;
    run.set_message_id(turn_.assistant_id);
    run.set_content(done.final_text);
    for (auto& step : run_steps::steps_for_persist(drain_.steps, true)) *run.add_steps() = std::move(step);
    run.set_session_id(turn_.session_id);
    run.set_context_usage(turn_.session.context_usage.to_json());
    run.set_trace_json(turn_.trace.to_json());
    auto stored = co_await runner_.client().create_agent_run(std::move(run));
    if (!stored) {
      log.warn("failed to persist agent run", {{"error", stored.error().to_string()}});
      persist_error = "create_agent_run failed: " + stored.error().outermost();
    }
    // Sent even when the run's record failed, so that the message is still closed and its usage
    // reported.
    if (auto finalized = co_await runner_.finalize_with_usage(turn_, "done", done.final_text, done.usage); !finalized) {
      const std::string& failed = finalized.error().display();
      log.warn("finalize_with_usage failed; treating run as failed to avoid warm-cache poisoning",
               {{"error", failed}, {"session_id", turn_.session_id}, {"assistant_id", turn_.assistant_id}});
      // Replaces an earlier create_agent_run error: when both requests fail, the caller sees the
      // billing one and the other is found only in the log.
      persist_error = "finalize_message failed: " + failed;
    }
    co_return persist_error;
  }

  struct LoadedSkills {
    std::vector<std::string> all;         // every marker the session holds now
    std::vector<std::string> loaded_now;  // those this run loaded
  };
  // A marker counts as loaded by this run when the shared set holds it now but skill_markers, the
  // set it is compared with, does not.
  LoadedSkills skills_loaded_this_run() const {
    LoadedSkills skills;
    for (const std::string& m : skills_.shared_skill_markers->names()) {
      skills.all.push_back(m);
      if (!skills_.skill_markers.contains(m)) skills.loaded_now.push_back(m);
    }
    if (!skills.loaded_now.empty()) {
      log.debug("skills loaded this run (markers persisted by load_skill)",
                {{"session_id", turn_.session_id},
                 {"count", static_cast<uint64_t>(skills.loaded_now.size())},
                 {"skills", telemetry::Bare{debug_list(skills.loaded_now)}}});
    }
    return skills;
  }

  // The turn as the warm session keeps it: the user's message unless the
  // session has it, the stored exchanges, the answer and the skills loaded;
  // the model's transcript only when everything was stored.
  void add_turn_to_session(run_event::Done& done, std::vector<ToolExchange> exchanges,
                           const std::vector<std::string>& loaded_now, bool stored) {
    session::Session& s = turn_.session;
    bool answered_known = false;
    // An empty message id is not compared, since it could match a message that has no id either.
    // In that case the prompt is added.
    if (!turn_.message_id.empty()) {
      for (const auto& m : s.messages) {
        if (m.id == turn_.message_id) answered_known = true;
      }
    }
    if (!answered_known) s.add_message(session::MessageRole::User, turn_.prompt, turn_.user_id);
    // The rows move into the session: a call's row holds its whole arguments.
    for (ToolExchange& exchange : exchanges) {
      s.add_message(session::MessageRole::ToolCall, std::move(exchange.call), "");
      s.add_message(session::MessageRole::ToolResult, std::move(exchange.result), "");
    }
    // The order of the additions is the order of the conversation: user, then call and result in
    // pairs, then the answer, then the skill markers.
    s.add_message(session::MessageRole::Assistant, done.final_text, "");
    for (const std::string& m : loaded_now) s.add_message(session::MessageRole::Skill, m, "");
    // The last use of the transcript, so it can be moved out of the event. When something was not
    // stored, the session's model transcript is left as it was.
    if (stored && done.transcript) s.set_model_transcript(std::move(*done.transcript));
  }

  runtime::Task<bool> on(run_event::Paused& paused) {
    log.info("agent paused waiting for tool approval", {{"session_id", turn_.session_id},
                                                        {"message_id", turn_.message_id},
                                                        {"tool_name", paused.tool_name},
                                                        {"tool_call_id", paused.marker_id},
                                                        {"partial_text_len", static_cast<uint64_t>(drain_.text.size())},
                                                        {"steps_so_far", static_cast<uint64_t>(drain_.steps.size())}});
    // Aborted before anything is stored; together with the `true` at the end this means that
    // events queued behind the pause are not read.
    events_.abort();
    co_await snapshots_.settle();
    std::optional<size_t> index;
    // The paused call has no result yet, so its entry is still in tool_steps_. If the id is
    // unknown, the exchanges are stored without a paused step.
    if (auto it = tool_steps_.find(paused.call_id); it != tool_steps_.end()) index = it->second;
    // The index singles out the step that is stored as paused, and marker_id is the id it is
    // stored under, so that the answer can later be matched to the call.
    note_stored(co_await runner_.persist_tool_exchanges(turn_, drain_.steps, index, paused.marker_id, seeded_steps_));
    exchanges_persisted_ = true;
    co_await runner_.persist_completed_steps(turn_, drain_.steps, true);
    co_await runner_.finalize_assistant_message(turn_, "paused", drain_.text);
    // Comes last, after the requests for the exchanges, the steps and the message status, so the
    // checkpoint is not marked as saved ahead of them. If marking fails, this is logged and the
    // run still counts as paused.
    base::Result<void> marked = co_await mark_checkpoint_persisted(turn_.session_id);
    if (!marked) {
      log.warn("could not mark the pause checkpoint saved",
               {{"error", marked.error().display()}, {"session_id", turn_.session_id}});
    }
    drain_.paused = true;
    co_return true;
  }

  runtime::Task<bool> on(run_event::Error& error) {
    log.warn("agent error", {{"error", error.message},
                             {"session_id", turn_.session_id},
                             {"message_id", turn_.message_id},
                             {"steps_so_far", static_cast<uint64_t>(drain_.steps.size())}});
    log.info("aborting background agent task");
    events_.abort();
    // Splits the error in two: the status and user_text go to the message, while the raw error
    // text stays in the log and in drain_.error.
    auto [status, user_text] = agent_runner::error_finalize_status(error.message);
    run_steps::flush_text_segment(drain_.steps, drain_.text_segment);
    co_await snapshots_.settle();
    // The stored run keeps the partial answer as its content if there is one, and otherwise gets
    // the user text. The message status below gets the user text in both cases. The exchanges are
    // left to run(), which marks unreturned calls as interrupted.
    co_await runner_.persist_agent_run_snapshot(turn_, drain_.steps, drain_.text.empty() ? user_text : drain_.text,
                                                true);
    co_await runner_.finalize_assistant_message(turn_, status, user_text);
    drain_.error = error.message;
    drain_.model_error = true;
    co_return true;
  }

  AgentRunner& runner_;
  RunEventSource& events_;
  SessionTurn& turn_;
  const config::ModelCompaction& compaction_;
  const RunSkills& skills_;

  RunDrain drain_;
  // The step of each announced call that still waits for its result.
  std::unordered_map<std::string, size_t> tool_steps_;
  // load_skill calls: stored by the skill itself, not as steps.
  std::unordered_set<std::string> skill_calls_;
  // The call id of each tool call step.
  std::unordered_map<size_t, std::string> step_calls_;
  // Set by the Done and Paused handlers; as long as it is false, run() stores the exchanges
  // itself.
  bool exchanges_persisted_ = false;
  // How many steps came from the resumed run. It stays 0 for a fresh run or when loading them
  // failed.
  size_t seeded_steps_ = 0;
  // After drain_: it sends drain_.steps.
  SnapshotSender snapshots_;
};

}  // namespace

runtime::Task<RunDrain> AgentRunner::drain_run_events(RunEventSource& events, SessionTurn& turn, const Resume& resume,
                                                      const config::ModelCompaction& compaction,
                                                      const RunSkills& skills) {
  // The drain's snapshots run on the executor this coroutine itself runs on.
  const runtime::Executor executor = co_await asio::this_coro::executor;
  EventDrain drain(executor, *this, events, turn, compaction, skills);
  // Awaited here instead of handing back the inner task: `drain` lives in this frame, and a task
  // returned directly would outlive the object it works on.
  co_return co_await drain.run(resume);
}

}  // namespace runner
