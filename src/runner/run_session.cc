// One run from claimed turn to outcome: set-up, resume check, person tokens,
// start with its stop check, event drain, file finalisation and the stop
// road.
#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "agent/checkpoint.h"
#include "agent/history/conversion.h"
#include "agent/media/media.h"
#include "agent/resume/resume.h"
#include "agent/steering/steering.h"
#include "base/credentials.h"
#include "base/error.h"
#include "base/utf8.h"
#include "config/env.h"
#include "project_fs/workspace_root.h"
#include "runner/agent_runner.h"
#include "runner/run_kind.h"
#include "runtime/blocking.h"
#include "telemetry/log.h"

namespace runner {
namespace {

const telemetry::Logger log{"agent::runner::agent_runner"};

constexpr std::string_view kSetupSpan = "setup";

runtime::Task<base::Result<std::optional<agent::checkpoint::PauseCheckpoint>>> load_checkpoint(std::string session_id) {
  auto load = [session_id = std::move(session_id)] {
    return agent::checkpoint::load_checkpoint_at(project_fs::default_workspace_root(), session_id);
  };
  co_return co_await runtime::on_blocking_pool(std::move(load));
}

runtime::Task<void> clear_checkpoint(std::string session_id) {
  auto clear = [session_id = std::move(session_id)] {
    return agent::checkpoint::clear_checkpoint_at(project_fs::default_workspace_root(), session_id);
  };
  auto cleared = co_await runtime::on_blocking_pool(std::move(clear));
  telemetry::log_dropped(log, telemetry::Level::warn, "clearing the pause checkpoint failed", cleared);
}

runtime::Task<std::optional<std::string>> paused_tool_name(session::Session session, std::string tool_call_id) {
  auto name = [session = std::move(session), tool_call_id = std::move(tool_call_id)] {
    return agent::resume::paused_tool_name(session, tool_call_id);
  };
  co_return co_await runtime::on_blocking_pool(std::move(name));
}

telemetry::FieldValue debug_optional(const std::optional<std::string>& value) {
  if (!value) return telemetry::Bare{"None"};
  return telemetry::Bare{"Some(" + debug_quoted(*value) + ")"};
}

}  // namespace

namespace agent_runner::resume {

std::optional<std::pair<std::vector<llm::Message>, llm::Message>> run_history_and_prompt(
    SessionTurn& turn, const Resume& resume, const RunSkills& skills, const std::filesystem::path& working_dir,
    bool vision) {
  const session::Session copy = resume.is_resume ? turn.session : turn.session.for_model_history(turn.message_id);
  const agent::history::HistoryInputs inputs{skills.skills, skills.builtin_dir, working_dir, vision};
  std::vector<llm::Message> history = resume.is_resume ? agent::history::to_model_messages(copy, inputs)
                                                       : agent::history::model_history_for_run(copy, inputs);
  turn.session.model_transcript.reset();
  log.debug("converted session history", {{"history_len", static_cast<uint64_t>(history.size())},
                                          {"is_resume", resume.is_resume},
                                          {"excluded_active_user", !resume.is_resume && !turn.message_id.empty()}});
  if (resume.continuation) return std::make_pair(std::move(history), llm::user_text(*resume.continuation));
  if (resume.is_resume) {
    log.warn("resume: no continuation answer available; skipping agent spawn",
             {{"session_id", turn.session_id}, {"resume_kind", debug_optional(resume.resume_kind)}});
    return std::nullopt;
  }
  // The images the message names (its attachments and project files, in the
  // working directory by now) go with it to a model that takes them.
  std::string text = agent::history::sender_prefix(turn.session.person_tokens, turn.user_id, turn.sent_at);
  text += turn.prompt;
  return std::make_pair(std::move(history),
                        agent::media::user_message_with_images_if(std::move(text), working_dir, vision));
}

}  // namespace agent_runner::resume

runtime::Task<AgentRunner::ResumeCheck> AgentRunner::detect_resume(SessionTurn& turn) {
  std::optional<std::string> call_id = agent::resume::paused_tool_call_id(turn.session);
  if (!call_id) {
    auto checkpoint = co_await load_checkpoint(turn.session_id);
    if (checkpoint && *checkpoint && !(*checkpoint)->tool_call_id.empty()) {
      call_id = (*checkpoint)->tool_call_id;
      log.info("resume: using local pause checkpoint (no paused tool_result in history)",
               {{"session_id", turn.session_id}, {"tool_call_id", *call_id}});
    }
  }
  if (!call_id) co_return ResumeCheck{Resume{}, false};

  Resume resume;
  resume.is_resume = true;
  resume.resume_kind = co_await paused_tool_name(turn.session, *call_id);
  log.info("resume detected: fetching completed tool result", {{"session_id", turn.session_id},
                                                               {"tool_call_id", *call_id},
                                                               {"resume_kind", debug_optional(resume.resume_kind)}});
  auto row = co_await client_.get_tool_call_result(*call_id, "");
  if (!row) {
    log.warn("resume: GetToolCallResult failed; skipping agent spawn",
             {{"tool_call_id", *call_id}, {"error", row.error().to_string()}});
    // Nothing was decided: the message waits in the queue for the next ping
    // instead of being closed without an answer.
    co_return ResumeCheck{std::nullopt, true};
  }
  if (!row->found()) {
    log.warn("resume: tool call row not found; skipping agent spawn", {{"tool_call_id", *call_id}, {"found", false}});
    co_await finalize_assistant_message(turn, "stopped", std::string(kResumeFailedText));
    co_await publish_agent_end_failed(turn, "", std::string(kResumeFailedText));
    co_return ResumeCheck{};
  }
  ResumeDecision decision = decide_resume(row->status(), row->result_summary(), resume.resume_kind);
  switch (decision.action) {
    case ResumeAction::Continue:
      agent::resume::complete_paused_tool_result(turn.session, *call_id, *decision.tool_result);
      co_await clear_checkpoint(turn.session_id);
      if (!decision.log_message.empty()) {
        log.warn(decision.log_message, {{"tool_call_id", *call_id}, {"status", row->status()}});
      }
      resume.tool_result = std::move(decision.tool_result);
      resume.continuation = std::move(decision.continuation);
      co_return ResumeCheck{std::move(resume), false};
    case ResumeAction::StillPending:
      log.warn(decision.log_message, {{"tool_call_id", *call_id}, {"status", row->status()}});
      co_return ResumeCheck{};
    case ResumeAction::Retry:
    case ResumeAction::Stop:
      if (decision.clear_checkpoint) {
        log.warn(decision.log_message,
                 {{"tool_call_id", *call_id}, {"resume_kind", debug_optional(resume.resume_kind)}});
        co_await clear_checkpoint(turn.session_id);
      } else {
        log.warn(decision.log_message, {{"tool_call_id", *call_id}, {"status", row->status()}});
      }
      // The row can never continue this turn: close it visibly instead of
      // leaving the message as if it had been answered.
      co_await finalize_assistant_message(turn, "stopped", std::string(kResumeFailedText));
      co_await publish_agent_end_failed(turn, "", std::string(kResumeFailedText));
      co_return ResumeCheck{};
  }
  co_return ResumeCheck{};
}

runtime::Task<void> AgentRunner::load_person_tokens(SessionTurn& turn) {
  std::vector<std::string> ids;
  auto want = [&](const std::string& id) {
    if (!id.empty() && !turn.session.person_tokens.contains(id)) ids.push_back(id);
  };
  for (const auto& m : turn.session.messages) want(m.user_id);
  want(turn.user_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) co_return;
  auto answer = co_await client_.person_tokens(std::move(ids));
  if (!answer) {
    log.warn("person placeholders unavailable; senders keep bare ids", {{"error", answer.error().outermost()}});
    co_return;
  }
  for (const auto& [id, token] : answer->values()) turn.session.person_tokens[id] = token;
}

namespace {

// What the set-up calls that need nothing of each other answered.
struct SetUpAnswers {
  base::Result<proto::GetModelInfoResponse> info;
  base::Result<std::optional<project_fs::SessionFsContext>> fs;
  std::optional<RunToolSetup> tool_setup;
  base::Result<proto::ListSkillsResponse> catalog;
};

// The model details, the project files, the connections and the skill
// listing, side by side; each holds its failure as a value, so none cuts the
// others short, and each times itself on the run's trace.
runtime::Task<SetUpAnswers> set_up_side_by_side(AgentRunner& runner, SessionTurn& turn, const RunKind& kind) {
  using namespace asio::experimental::awaitable_operators;
  const std::string model_name = agent_runner::parse_stored_model(turn.model).second;
  agent::RunTrace& trace = turn.trace;
  auto model_info = [&runner, &trace, &model_name]() -> runtime::Task<base::Result<proto::GetModelInfoResponse>> {
    auto span = trace.span(kSetupSpan, "resolve_model");
    co_return co_await runner.client().get_model_info(model_name);
  };
  auto init_fs = [&runner, &trace,
                  &turn]() -> runtime::Task<base::Result<std::optional<project_fs::SessionFsContext>>> {
    auto span = trace.span(kSetupSpan, "init_fs");
    co_return co_await runner.init_run_fs(turn);
  };
  auto connections = [&runner, &trace, &turn, &kind]() -> runtime::Task<std::optional<RunToolSetup>> {
    if (!kind.interactive) co_return std::nullopt;
    auto span = trace.span(kSetupSpan, "connections");
    co_return co_await runner.prepare_run_tool(turn.user_id, turn.session.project_id);
  };
  auto list_skills = [&runner, &trace]() -> runtime::Task<base::Result<proto::ListSkillsResponse>> {
    auto span = trace.span(kSetupSpan, "list_skills");
    co_return co_await runner.client().list_skills();
  };
  auto [info, fs, tool_setup, catalog] = co_await (model_info() && init_fs() && connections() && list_skills());
  SetUpAnswers answers{std::move(info), std::move(fs), std::move(tool_setup), std::move(catalog)};
  co_return answers;
}

// What the set-up phases made of the turn, ready to start; or, without a
// resume, a run that ends here (`requeue`: its message waits for the next
// ping).
struct PreparedRun {
  ResolvedModel resolved;
  RunScope scope;
  // Held to the end of the run: a stdio server lives as long as its holders.
  std::vector<mcp::ConnectedMcpServer> mcp_servers;
  RunSkills skills;
  llm::AgentSpec agent;
  std::shared_ptr<agent::steering::SteeringHook> steering;
  std::optional<Resume> resume;
  bool requeue = false;
};

// The phases that each need the one before: scope, tools, skills, the agent,
// the resume check and the person tokens.
runtime::Task<base::Result<PreparedRun>> prepare_in_phases(AgentRunner& runner, SessionTurn& turn, const RunKind& kind,
                                                           SetUpAnswers answers) {
  PreparedRun run;
  CO_TRY_ASSIGN(run.resolved, runner.resolve_run_model(turn, answers.info));
  // Consecutive phases share one guard: each span opens before the one
  // before it closes, so they touch.
  agent::trace::SpanGuard phase = turn.trace.span(kSetupSpan, "prepare_scope");
  if (!answers.fs) co_return std::unexpected(std::move(answers.fs.error()));
  CO_TRY_ASSIGN(run.scope, co_await runner.prepare_run_scope(turn, std::move(*answers.fs)));

  phase.next("resolve_tools");
  RunTools tools = co_await runner.resolve_run_tools(turn, kind, std::move(answers.tool_setup));
  tools.git_project = run.scope.is_git_project;
  tools.canvas = config::env::canvas_enabled() && !kind.slack;
  tools.flows = true;
  run.mcp_servers = tools.external_mcp.servers;

  phase.next("load_skills");
  auto loading = load_run_skills(runner.client(), runner.config(), std::move(answers.catalog), turn, tools, kind,
                                 SkillPlaces::defaults());
  run.skills = co_await std::move(loading);

  phase.next("build_agent");
  agent::build::BuiltAgent built =
      co_await runner.build_run_agent(turn, run.resolved, run.scope, std::move(tools), run.skills, kind);
  run.agent = std::move(built.spec);
  run.steering = built.steering;

  phase.next("detect_resume");
  AgentRunner::ResumeCheck check = co_await runner.detect_resume(turn);
  run.requeue = check.requeue;
  if (!check.resume) co_return run;
  run.resume = std::move(check.resume);
  phase.next("load_person_tokens");
  co_await runner.load_person_tokens(turn);
  co_return run;
}

// The history and the prompt read the images they name: off the loop, on a
// copy of the turn (an aborted run does not wait for the pool job). Nothing
// for a resume without a continuation.
runtime::Task<std::optional<std::pair<std::vector<llm::Message>, llm::Message>>> history_and_prompt_off_the_loop(
    SessionTurn& turn, const PreparedRun& run) {
  auto build_history = [copy = turn, resume = *run.resume, skills = run.skills, root = run.scope.root,
                        vision = run.resolved.supports_vision]() mutable {
    return agent_runner::resume::run_history_and_prompt(copy, resume, skills, root, vision);
  };
  auto history_and_prompt = co_await runtime::on_blocking_pool(std::move(build_history));
  turn.session.model_transcript.reset();
  co_return history_and_prompt;
}

// A stop that came while the run was set up ends it before it starts.
runtime::Task<bool> stopped_before_start(AgentRunner& runner, const SessionTurn& turn) {
  if (!runner.aborts()->is_start_cancelled(turn.session_id)) co_return false;
  log.info("start cancelled before spawn; finalizing as stopped",
           {{"session_id", turn.session_id}, {"message_id", turn.message_id}});
  runner.aborts()->clear(turn.session_id);
  co_await runner.finalize_assistant_message(turn, "stopped", "");
  co_await runner.publish_agent_end_failed(turn, "", "stopped");
  co_return true;
}

// Messages steered into the run that no model request carried would be
// neither answered nor queued: the next run answers them, from the stored
// tool result that carries one, else from the queue.
runtime::Task<void> requeue_unread_steering(const RunDrain& drain,
                                            const std::shared_ptr<agent::steering::SteeringHook>& steering) {
  if (drain.completed || !steering) co_return;
  auto stored = [&drain](std::string_view call_id, std::string_view line) {
    auto it = drain.stored_outputs.find(std::string(call_id));
    if (it == drain.stored_outputs.end() || it->second >= drain.steps.size()) return false;
    return truncate_tool_output(drain.steps[it->second].content()).find(line) != std::string::npos;
  };
  co_await steering->requeue_unread(stored);
}

// A run that a stop from outside ended: its steps and text so far are
// stored, and the message closes as stopped.
runtime::Task<RunOutcome> end_stopped_run(AgentRunner& runner, const SessionTurn& turn, RunDrain& drain,
                                          std::vector<project_fs::FileConflictInfo> conflicts) {
  log.info("agent run aborted externally; finalizing as stopped",
           {{"session_id", turn.session_id},
            {"message_id", turn.message_id},
            {"partial_text_len", static_cast<uint64_t>(drain.text.size())},
            {"steps_so_far", static_cast<uint64_t>(drain.steps.size())}});
  run_steps::flush_text_segment(drain.steps, drain.text_segment);
  co_await runner.persist_agent_run_snapshot(turn, drain.steps, drain.text, true);
  co_await runner.finalize_assistant_message(turn, "stopped", drain.text);
  co_await runner.publish_agent_end_failed(turn, drain.text, "stopped");
  RunOutcome stopped;
  stopped.file_conflicts = std::move(conflicts);
  co_return stopped;
}

}  // namespace

runtime::Task<base::Result<RunOutcome>> AgentRunner::run_session(SessionTurn turn) {
  log.info("run_session: starting", {{"session_id", turn.session_id},
                                     {"message_id", turn.message_id},
                                     {"prompt_len", static_cast<uint64_t>(turn.prompt.size())},
                                     {"history_len", static_cast<uint64_t>(turn.session.messages.size())}});
  const RunKind kind = RunKind::of(turn.session.session_kind);
  SetUpAnswers answers = co_await set_up_side_by_side(*this, turn, kind);
  CO_TRY_ASSIGN(PreparedRun prepared, co_await prepare_in_phases(*this, turn, kind, std::move(answers)));
  if (!prepared.resume) {
    RunOutcome ended;
    ended.requeue_message = prepared.requeue;
    co_return ended;
  }
  auto history_and_prompt = co_await history_and_prompt_off_the_loop(turn, prepared);
  if (!history_and_prompt) co_return RunOutcome{};
  const bool stopped_early = co_await stopped_before_start(*this, turn);
  if (stopped_early) co_return RunOutcome{};

  const runtime::Executor executor = co_await asio::this_coro::executor;
  // Named, not a temporary inside the await: g++ 12 destroys such a
  // temporary twice.
  RunStart start{executor,
                 std::move(prepared.agent),
                 std::move(history_and_prompt->second),
                 std::move(history_and_prompt->first),
                 turn.session_id,
                 turn.assistant_id,
                 turn.message_id,
                 prepared.mcp_servers};
  StartedRun run = co_await starter_(std::move(start));
  aborts_->register_run(turn.session_id, run.abort);
  log.info("agent spawned on background task, draining events");

  RunDrain drain =
      co_await drain_run_events(*run.events, turn, *prepared.resume, prepared.resolved.compaction, prepared.skills);
  run.events.reset();
  co_await requeue_unread_steering(drain, prepared.steering);
  const char* ended_as = drain.completed ? "done" : drain.paused ? "paused" : "stopped";
  std::vector<project_fs::FileConflictInfo> conflicts =
      co_await finalize_run_fs(turn, prepared.scope, drain.completed, ended_as);
  // Registered until its files are final: a stop meanwhile still finds it.
  aborts_->clear(turn.session_id);

  if (drain.completed || drain.error || drain.paused) {
    co_return std::move(drain).into_outcome(std::move(turn), std::move(conflicts));
  }
  co_return co_await end_stopped_run(*this, turn, drain, std::move(conflicts));
}

}  // namespace runner
