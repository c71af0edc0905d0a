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

runtime::Task<base::Result<RunOutcome>> AgentRunner::run_session(SessionTurn turn) {
  using namespace asio::experimental::awaitable_operators;
  log.info("run_session: starting", {{"session_id", turn.session_id},
                                     {"message_id", turn.message_id},
                                     {"prompt_len", static_cast<uint64_t>(turn.prompt.size())},
                                     {"history_len", static_cast<uint64_t>(turn.session.messages.size())}});
  const RunKind kind = RunKind::of(turn.session.session_kind);
  const std::string model_name = agent_runner::parse_stored_model(turn.model).second;

  // The set-up calls that need nothing of each other go out side by side;
  // each holds its failure as a value, so none cuts the others short, and
  // each times itself on the run's trace.
  agent::RunTrace& trace = turn.trace;
  auto model_info = [this, &trace, &model_name]() -> runtime::Task<base::Result<proto::GetModelInfoResponse>> {
    auto span = trace.span(kSetupSpan, "resolve_model");
    co_return co_await client_.get_model_info(model_name);
  };
  auto init_fs = [this, &trace, &turn]() -> runtime::Task<base::Result<std::optional<project_fs::SessionFsContext>>> {
    auto span = trace.span(kSetupSpan, "init_fs");
    co_return co_await init_run_fs(turn);
  };
  auto connections = [this, &trace, &turn, &kind]() -> runtime::Task<std::optional<RunToolSetup>> {
    if (!kind.interactive) co_return std::nullopt;
    auto span = trace.span(kSetupSpan, "connections");
    co_return co_await prepare_run_tool(turn.user_id, turn.session.project_id);
  };
  auto list_skills = [this, &trace]() -> runtime::Task<base::Result<proto::ListSkillsResponse>> {
    auto span = trace.span(kSetupSpan, "list_skills");
    co_return co_await client_.list_skills();
  };
  auto [info, fs, tool_setup, catalog] = co_await (model_info() && init_fs() && connections() && list_skills());

  CO_TRY_ASSIGN(auto resolved, resolve_run_model(turn, info));
  // Consecutive phases share one guard: each span opens before the one
  // before it closes, so they touch.
  agent::trace::SpanGuard phase = trace.span(kSetupSpan, "prepare_scope");
  if (!fs) co_return std::unexpected(std::move(fs.error()));
  CO_TRY_ASSIGN(auto scope, co_await prepare_run_scope(turn, std::move(*fs)));

  phase.next("resolve_tools");
  RunTools tools = co_await resolve_run_tools(turn, kind, std::move(tool_setup));
  tools.git_project = scope.is_git_project;
  tools.canvas = config::env::canvas_enabled() && !kind.slack;
  tools.flows = true;
  // Held to the end of the run: a stdio server lives as long as its holders.
  const std::vector<mcp::ConnectedMcpServer> mcp_servers = tools.external_mcp.servers;

  phase.next("load_skills");
  auto loading = load_run_skills(client_, config_, std::move(catalog), turn, tools, kind, SkillPlaces::defaults());
  RunSkills skills = co_await std::move(loading);

  phase.next("build_agent");
  agent::build::BuiltAgent built = co_await build_run_agent(turn, resolved, scope, std::move(tools), skills, kind);
  llm::AgentSpec agent = std::move(built.spec);
  const std::shared_ptr<agent::steering::SteeringHook> steering = built.steering;

  phase.next("detect_resume");
  ResumeCheck check = co_await detect_resume(turn);
  if (!check.resume) {
    RunOutcome ended;
    ended.requeue_message = check.requeue;
    co_return ended;
  }
  const Resume resume = std::move(*check.resume);
  phase.next("load_person_tokens");
  co_await load_person_tokens(turn);
  { agent::trace::SpanGuard done = std::move(phase); }

  // The history and the prompt read the images they name: off the loop, on a
  // copy of the turn (an aborted run does not wait for the pool job).
  auto build_history = [copy = turn, resume, skills, root = scope.root, vision = resolved.supports_vision]() mutable {
    return agent_runner::resume::run_history_and_prompt(copy, resume, skills, root, vision);
  };
  auto history_and_prompt = co_await runtime::on_blocking_pool(std::move(build_history));
  turn.session.model_transcript.reset();
  if (!history_and_prompt) co_return RunOutcome{};

  // A stop that came while the run was set up ends it before it starts.
  if (aborts_->is_start_cancelled(turn.session_id)) {
    log.info("start cancelled before spawn; finalizing as stopped",
             {{"session_id", turn.session_id}, {"message_id", turn.message_id}});
    aborts_->clear(turn.session_id);
    co_await finalize_assistant_message(turn, "stopped", "");
    co_await publish_agent_end_failed(turn, "", "stopped");
    co_return RunOutcome{};
  }
  const runtime::Executor executor = co_await asio::this_coro::executor;
  // Named, not a temporary inside the await: g++ 12 destroys such a
  // temporary twice.
  RunStart start{executor,
                 std::move(agent),
                 std::move(history_and_prompt->second),
                 std::move(history_and_prompt->first),
                 turn.session_id,
                 turn.assistant_id,
                 turn.message_id,
                 mcp_servers};
  StartedRun run = co_await starter_(std::move(start));
  aborts_->register_run(turn.session_id, run.abort);
  log.info("agent spawned on background task, draining events");

  RunDrain drain = co_await drain_run_events(*run.events, turn, resume, resolved.compaction, skills);
  run.events.reset();

  // Messages steered into the run that no model request carried would be
  // neither answered nor queued: the next run answers them, from the stored
  // tool result that carries one, else from the queue.
  if (!drain.completed && steering) {
    auto stored = [&drain](std::string_view call_id, std::string_view line) {
      auto it = drain.stored_outputs.find(std::string(call_id));
      if (it == drain.stored_outputs.end() || it->second >= drain.steps.size()) return false;
      return truncate_tool_output(drain.steps[it->second].content()).find(line) != std::string::npos;
    };
    co_await steering->requeue_unread(stored);
  }
  const char* ended_as = drain.completed ? "done" : drain.paused ? "paused" : "stopped";
  std::vector<project_fs::FileConflictInfo> conflicts =
      co_await finalize_run_fs(turn, scope, drain.completed, ended_as);
  // Registered until its files are final: a stop meanwhile still finds it.
  aborts_->clear(turn.session_id);

  if (drain.completed || drain.error || drain.paused) {
    co_return std::move(drain).into_outcome(std::move(turn), std::move(conflicts));
  }
  log.info("agent run aborted externally; finalizing as stopped",
           {{"session_id", turn.session_id},
            {"message_id", turn.message_id},
            {"partial_text_len", static_cast<uint64_t>(drain.text.size())},
            {"steps_so_far", static_cast<uint64_t>(drain.steps.size())}});
  run_steps::flush_text_segment(drain.steps, drain.text_segment);
  co_await persist_agent_run_snapshot(turn, drain.steps, drain.text, true);
  co_await finalize_assistant_message(turn, "stopped", drain.text);
  co_await publish_agent_end_failed(turn, drain.text, "stopped");
  RunOutcome stopped;
  stopped.file_conflicts = std::move(conflicts);
  co_return stopped;
}

}  // namespace runner
