// The event drain of one run: its events become the run's steps, snapshots,
// usage, tool exchanges and the session's next state.
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent/checkpoint.h"
#include "agent/history/budget.h"
#include "base/saturating.h"
#include "runner/compaction.h"
#include "base/env.h"
#include "base/utf8.h"
#include "project_fs/workspace_root.h"
#include "runner/agent_runner.h"
#include "runtime/blocking.h"
#include "telemetry/log.h"

namespace runner {
namespace {

const telemetry::Logger log{"agent::runner::agent_runner::drain"};

constexpr size_t kOutputPreviewChars = 200;

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

runtime::Task<base::Result<void>> mark_checkpoint_persisted(std::string session_id) {
  auto mark = [session_id = std::move(session_id)] {
    return agent::checkpoint::mark_persisted_at(project_fs::default_workspace_root(), session_id);
  };
  co_return co_await runtime::on_blocking_pool(std::move(mark));
}

// A plain function, so the compaction's input is built outside the drain's
// coroutine frame (g++ 12 mangles that aggregate when a long coroutine moves
// it into the call).
runtime::Task<compaction::CompactionOutcome> compact_after_run(const manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                                      const config::ModelCompaction& settings, const RunSkills& skills,
                                      std::vector<std::string> markers,
                                      std::optional<std::vector<llm::Message>> transcript, uint64_t context_tokens) {
  static const compaction::CompletionModelBuilder summary_model = compaction::litellm_model_builder();
  compaction::CompactionInput input{turn, settings, skills.skills};
  input.skill_markers = std::move(markers);
  input.transcript = std::move(transcript);
  input.provider_context_tokens = context_tokens;
  return compaction::compact_between_runs(client, summary_model, std::move(input));
}

}  // namespace

uint64_t cache_hit_pct(uint64_t cache_read_tokens, uint64_t input_tokens) {
  if (input_tokens == 0) return 0;
  const double pct = std::round(static_cast<double>(cache_read_tokens) / static_cast<double>(input_tokens) * 100.0);
  if (!(pct > 0)) return 0;
  if (pct >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(pct);
}

std::string usage_provider() {
  auto value = base::utf8_env("USAGE_PROVIDER");
  if (value && !base::trim(*value).empty()) return *value;
  return "litellm";
}

runtime::Task<std::optional<std::string>> AgentRunner::finalize_with_usage(const SessionTurn& turn,
                                                                          std::string status, std::string content,
                                                                          const UsageCounts& usage) {
  if (turn.assistant_id.empty()) {
    log.debug("skipping finalize: no assistant_id", {{"session_id", turn.session_id}});
    co_return std::nullopt;
  }
  const std::string provider = usage_provider();
  log.debug("finalizing message with usage billing", {{"session_id", turn.session_id},
                                                      {"message_id", turn.assistant_id},
                                                      {"status", status},
                                                      {"model", turn.model},
                                                      {"provider", provider},
                                                      {"input_tokens", usage.input_tokens},
                                                      {"output_tokens", usage.output_tokens},
                                                      {"cache_read_tokens", usage.cache_read_tokens},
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
  request.set_cache_read_tokens(usage.cache_read_tokens);
  request.set_cache_write_tokens(usage.cache_write_tokens);
  request.set_reasoning_tokens(usage.reasoning_tokens);
  auto sent = co_await client_.finalize_message(std::move(request));
  if (!sent) {
    log.warn("failed to finalize message with usage", {{"error", sent.error().to_string()},
                                                       {"session_id", turn.session_id},
                                                       {"assistant_id", turn.assistant_id}});
    co_return "finalize_message rpc failed: " + sent.error().outermost();
  }
  co_return std::nullopt;
}

runtime::Task<RunDrain> AgentRunner::drain_run_events(RunEventSource& events, SessionTurn& turn,
                                                      const Resume& resume, const config::ModelCompaction& compaction,
                                                      const RunSkills& skills) {
  RunDrain drain;
  std::unordered_map<std::string, size_t> tool_steps;
  std::unordered_set<std::string> skill_calls;
  std::optional<std::string> persist_error;
  bool exchanges_persisted = false;
  // A resumed run continues the steps of the run it resumes; those calls
  // were stored as exchanges when that run paused, so only calls from here
  // on are stored again.
  size_t seeded_steps = 0;

  if (resume.is_resume && !turn.assistant_id.empty()) {
    auto prior = co_await client_.get_agent_run("", turn.assistant_id);
    if (prior) {
      drain.steps = run_steps::steps_from_agent_run(*prior);
      if (resume.tool_result) run_steps::fill_last_empty_tool_content(drain.steps, *resume.tool_result);
      seeded_steps = drain.steps.size();
      log.info("resume: seeded run_steps from prior agent run",
               {{"session_id", turn.session_id},
                {"assistant_id", turn.assistant_id},
                {"step_count", static_cast<uint64_t>(drain.steps.size())}});
    } else {
      log.warn("resume: GetAgentRun failed; continuing with empty run_steps", {{"error", prior.error().to_string()},
                                                                               {"session_id", turn.session_id},
                                                                               {"assistant_id", turn.assistant_id}});
    }
  }

  bool ended = false;
  while (!ended) {
    std::optional<RunEvent> next = co_await events.next();
    if (!next) break;
    RunEvent& event = *next;

    if (auto* text = std::get_if<run_event::Text>(&event)) {
      drain.text += text->text;
      drain.text_segment += text->text;
    } else if (auto* reasoning = std::get_if<run_event::Reasoning>(&event)) {
      run_steps::flush_text_segment(drain.steps, drain.text_segment);
      run_steps::push_reasoning_step(drain.steps, reasoning->text);
    } else if (auto* call = std::get_if<run_event::ToolCall>(&event)) {
      log.info("tool_call received (bookkeeping)",
               {{"tool_call_id", call->tool_call_id}, {"tool_name", call->tool_name}});
      run_steps::flush_text_segment(drain.steps, drain.text_segment);
      if (base::trim(call->tool_name) == run_steps::kLoadSkill) {
        skill_calls.insert(call->tool_call_id);
        co_await persist_completed_steps(turn, drain.steps, true);
      } else {
        tool_steps[call->tool_call_id] = drain.steps.size();
        run_steps::Step step;
        step.set_type(std::string(run_steps::kToolCall));
        step.set_name(call->tool_name);
        step.set_arguments(call->arguments.str());
        drain.steps.push_back(std::move(step));
        if (!events.event_waiting()) co_await persist_completed_steps(turn, drain.steps, true);
      }
    } else if (auto* result = std::get_if<run_event::ToolResult>(&event)) {
      log.info("tool_result received (bookkeeping)",
               {{"tool_call_id", result->tool_call_id},
                {"output_len", static_cast<uint64_t>(result->output.size())},
                {"output_preview", std::string(base::prefix_chars(result->output, kOutputPreviewChars))}});
      if (auto it = skill_calls.find(result->tool_call_id); it != skill_calls.end()) {
        skill_calls.erase(it);
        continue;
      }
      std::optional<size_t> index;
      if (auto it = tool_steps.find(result->tool_call_id); it != tool_steps.end()) {
        index = it->second;
        tool_steps.erase(it);
      }
      run_steps::set_tool_step_content(drain.steps, index, result->output);
      if (!events.event_waiting()) co_await persist_completed_steps(turn, drain.steps, false);
    } else if (auto* done = std::get_if<run_event::Done>(&event)) {
      const UsageCounts usage{done->input_tokens, done->output_tokens, done->cache_read_tokens,
                              done->cache_write_tokens, done->reasoning_tokens};
      log.info("agent_done event received", {{"session_id", turn.session_id},
                                             {"message_id", turn.assistant_id},
                                             {"model", turn.model},
                                             {"input_tokens", done->input_tokens},
                                             {"output_tokens", done->output_tokens},
                                             {"cache_read_tokens", done->cache_read_tokens},
                                             {"cache_write_tokens", done->cache_write_tokens},
                                             {"cache_hit_pct", cache_hit_pct(done->cache_read_tokens, done->input_tokens)},
                                             {"reasoning_tokens", done->reasoning_tokens},
                                             {"response_len", static_cast<uint64_t>(done->final_text.size())},
                                             {"last_prompt_tokens", done->last_prompt_tokens},
                                             {"context_window", turn.session.clear_budget}});
      if (done->transcript) {
        std::optional<uint64_t> overhead = turn.session.cleared_tool_calls.with([&](const agent::history::ClearedSet& cleared) {
          return agent::history::measured_overhead_tokens(done->last_prompt_tokens, *done->transcript, cleared);
        });
        if (overhead) {
          log.debug("measured request overhead (system prompt, tools, tokenizer gap)",
                    {{"session_id", turn.session_id}, {"overhead_tokens", *overhead}});
          turn.session.overhead_tokens = overhead;
        }
      }
      drain.input_tokens = done->input_tokens;
      drain.output_tokens = done->output_tokens;
      if (drain.text.empty()) drain.text = done->final_text;
      run_steps::flush_text_segment(drain.steps, drain.text_segment);
      run_steps::push_final_message_step(drain.steps, done->final_text);

      session::ContextUsage& context = turn.session.context_usage;
      context.input_tokens = base::saturating_add(context.input_tokens, done->input_tokens);
      context.output_tokens = base::saturating_add(context.output_tokens, done->output_tokens);

      proto::CreateAgentRunRequest run;
      run.set_message_id(turn.assistant_id);
      run.set_content(done->final_text);
      for (auto& step : run_steps::steps_for_persist(drain.steps, true)) *run.add_steps() = std::move(step);
      run.set_session_id(turn.session_id);
      run.set_context_usage(context.to_json());
      auto stored = co_await client_.create_agent_run(std::move(run));
      if (!stored) {
        log.warn("failed to persist agent run", {{"error", stored.error().to_string()}});
        persist_error = "create_agent_run failed: " + stored.error().outermost();
      }
      if (auto failed = co_await finalize_with_usage(turn, "done", done->final_text, usage)) {
        log.warn("finalize_with_usage failed; treating run as failed to avoid warm-cache poisoning",
                 {{"error", *failed}, {"session_id", turn.session_id}, {"assistant_id", turn.assistant_id}});
        persist_error = "finalize_message failed: " + *failed;
      }

      std::vector<std::string> all_markers;
      std::vector<std::string> loaded_now;
      skills.shared_skill_markers->with([&](const SkillMarkers& all) {
        for (const std::string& m : all) {
          all_markers.push_back(m);
          if (!skills.skill_markers.contains(m)) loaded_now.push_back(m);
        }
      });
      if (!loaded_now.empty()) {
        log.debug("skills loaded this run (markers persisted by load_skill)",
                  {{"session_id", turn.session_id},
                   {"count", static_cast<uint64_t>(loaded_now.size())},
                   {"skills", telemetry::Bare{debug_list(loaded_now)}}});
      }

      std::vector<ToolExchange> exchanges =
          co_await persist_tool_exchanges(turn, drain.steps, std::nullopt, std::nullopt, seeded_steps);
      exchanges_persisted = true;

      const compaction::CompactionOutcome compacted =
          co_await compact_after_run(client_, turn, compaction, skills, std::move(all_markers), done->transcript,
                                     base::saturating_add(done->last_prompt_tokens, done->output_tokens));
      drain.compacted = compacted.compacted;
      drain.user_message_done = compacted.user_message_done;
      if (!drain.compacted) {
        session::Session& s = turn.session;
        bool answered_known = false;
        if (!turn.message_id.empty()) {
          for (const auto& m : s.messages) {
            if (m.id == turn.message_id) answered_known = true;
          }
        }
        if (!answered_known) s.add_message(session::MessageRole::User, turn.prompt, turn.user_id);
        // The rows move into the session: a call's row holds its whole arguments.
        for (ToolExchange& exchange : exchanges) {
          s.add_message(session::MessageRole::ToolCall, std::move(exchange.call), "");
          s.add_message(session::MessageRole::ToolResult, std::move(exchange.result), "");
        }
        s.add_message(session::MessageRole::Assistant, done->final_text, "");
        for (const std::string& m : loaded_now) s.add_message(session::MessageRole::Skill, m, "");
        if (!persist_error && done->transcript) s.set_model_transcript(std::move(*done->transcript));
      }

      if (persist_error) {
        events.abort();
        drain.error = persist_error;
        ended = true;
      } else {
        drain.completed = true;
      }
    } else if (auto* paused = std::get_if<run_event::Paused>(&event)) {
      log.info("agent paused waiting for tool approval", {{"session_id", turn.session_id},
                                                          {"message_id", turn.message_id},
                                                          {"tool_name", paused->tool_name},
                                                          {"tool_call_id", paused->tool_call_id},
                                                          {"partial_text_len", static_cast<uint64_t>(drain.text.size())},
                                                          {"steps_so_far", static_cast<uint64_t>(drain.steps.size())}});
      events.abort();
      std::optional<size_t> index;
      if (auto it = tool_steps.find(paused->call_id); it != tool_steps.end()) index = it->second;
      co_await persist_tool_exchanges(turn, drain.steps, index, paused->tool_call_id, seeded_steps);
      exchanges_persisted = true;
      co_await persist_completed_steps(turn, drain.steps, true);
      co_await finalize_assistant_message(turn, "paused", drain.text);
      base::Result<void> marked = co_await mark_checkpoint_persisted(turn.session_id);
      if (!marked) {
        log.warn("could not mark the pause checkpoint saved",
                 {{"error", marked.error().display()}, {"session_id", turn.session_id}});
      }
      drain.paused = true;
      ended = true;
    } else if (auto* error = std::get_if<run_event::Error>(&event)) {
      log.warn("agent error", {{"error", error->error},
                               {"session_id", turn.session_id},
                               {"message_id", turn.message_id},
                               {"steps_so_far", static_cast<uint64_t>(drain.steps.size())}});
      log.info("aborting background agent task");
      events.abort();
      auto [status, user_text] = agent_runner::error_finalize_status(error->error);
      run_steps::flush_text_segment(drain.steps, drain.text_segment);
      co_await persist_agent_run_snapshot(turn, drain.steps, drain.text.empty() ? user_text : drain.text, true);
      co_await finalize_assistant_message(turn, status, user_text);
      drain.error = error->error;
      drain.model_error = true;
      ended = true;
    }
  }

  if (!exchanges_persisted) {
    run_steps::Steps marked = drain.steps;
    run_steps::mark_interrupted_tools(marked, std::move(tool_steps));
    co_await persist_tool_exchanges(turn, marked, std::nullopt, std::nullopt, seeded_steps);
  }
  co_return drain;
}

}  // namespace runner
