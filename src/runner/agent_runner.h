// AgentRunner: the run orchestrator of the process. One is created at
// start-up and shared (std::shared_ptr) by the drain tasks of every warm
// session and the sub-agent tool; it owns the table of active runs and the
// set of paused tool calls whose turn the drain loop has re-queued.
//
// Its coroutines run on the event loop, any number at once (one per session).
// The re-queued set is safe from any thread (a plain mutex, held for one
// insert or removal); the rest of the runner is immutable after creation.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/build/agent_build.h"
#include "base/error.h"
#include "config/config.h"
#include "llm/agent_spec.h"
#include "llm/message.h"
#include "llm/stream_item.h"
#include "manager/active_run_aborts.h"
#include "manager/client.h"
#include "runner/model.h"
#include "runner/resume.h"
#include "runner/run_events.h"
#include "runner/run_kind.h"
#include "runner/run_outcome.h"
#include "runner/run_skills.h"
#include "runner/run_steps.h"
#include "runner/run_tools.h"
#include "runner/scope.h"
#include "runner/session_turn.h"
#include "runner/tool_exchanges.h"
#include "runtime/task.h"

namespace runner {

// Tool call ids whose paused turn was re-queued in this process, so a paused
// message is re-queued at most once per tool call.
class RequeuedToolCalls {
 public:
  // True when the id was not there yet (and is now).
  bool insert(std::string_view tool_call_id);
  // Takes the id out again, so a later pass may retry the re-queue.
  void remove(std::string_view tool_call_id);
  bool contains(std::string_view tool_call_id) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> ids_;
};

// Share of the input read from the prompt cache, in whole percent (halves
// away from zero); 0 without input.
uint64_t cache_hit_pct(uint64_t cache_read_tokens, uint64_t input_tokens);
// USAGE_PROVIDER when set and not blank (used untrimmed), else "litellm";
// read at every call.
std::string usage_provider();

// What starting an agent run is handed, and what it hands back: the run's
// events and the abort handle of the task that runs it.
struct RunStart {
  runtime::Executor executor;  // the loop the run task goes on
  llm::AgentSpec agent;
  llm::Message prompt;
  std::vector<llm::Message> history;
  std::string session_id;
  std::string assistant_id;
  std::string message_id;
  // The run's connected MCP servers; their connections stay open at least
  // until the run has ended.
  std::vector<mcp::ConnectedMcpServer> mcp_servers;
};
struct StartedRun {
  std::unique_ptr<RunEventSource> events;
  runtime::AbortHandle abort;
};
// Starts the run task on the loop; waits for nothing but its own set-up.
using RunStarter = std::function<runtime::Task<StartedRun>(RunStart)>;

class AgentRunner {
 public:
  // Never fails. Also makes the process-wide model key (config::llm_key) the
  // key every completion client is built with.
  static std::shared_ptr<AgentRunner> create(manager::WorkspaceManagerClient client, config::Config config);

  AgentRunner(const AgentRunner&) = delete;
  AgentRunner& operator=(const AgentRunner&) = delete;

  const manager::WorkspaceManagerClient& client() const { return client_; }
  const config::Config& config() const { return config_; }
  const std::shared_ptr<manager::ActiveRunAborts>& aborts() const { return aborts_; }
  const std::shared_ptr<RequeuedToolCalls>& requeued_tool_calls() const { return requeued_tool_calls_; }
  // The process's one project filesystem, made with the runner.
  const std::shared_ptr<project_fs::ProjectFs>& project_fs() const { return project_fs_; }

  // How runs are started: on the agent's run task unless replaced (tests
  // play scripted run tasks). Set once, before the first run.
  void set_run_starter(RunStarter starter) { starter_ = std::move(starter); }

  // Runs one turn: the set-up (model details, file scope and skill catalog
  // fetched side by side, then scope, tools, agent, resume check and person
  // tokens in order), the start with its stop check, the event drain, the
  // file finalisation and the outcome. A run that fails returns its error
  // (already reported to the manager); a pause, a stop and a resume that
  // cannot go on return an outcome without session.
  runtime::Task<base::Result<RunOutcome>> run_session(SessionTurn turn);

  // The turn's model merged with the manager's details (or the stamped
  // fields when the call failed or the model is unknown), its compaction
  // settings and its chat model. Sets the session's clear budget.
  base::Result<ResolvedModel> resolve_run_model(SessionTurn& turn,
                                                const base::Result<proto::GetModelInfoResponse>& info);

  // The session's prepared project directory (its copy of the project or
  // its git worktree) with the message's chat attachments and the project
  // files it names in place; nullopt when the run gets none (no project, or
  // uploads-only access: the scratch road). An error once the run was
  // finalised as failed.
  runtime::Task<base::Result<std::optional<project_fs::SessionFsContext>>> init_run_fs(const SessionTurn& turn);
  // The run's working directory and sandbox: the prepared directory, else
  // the session's scratch directory with the chat attachments written into
  // it. A failure is finalised here and returned with its step's text.
  runtime::Task<base::Result<RunScope>> prepare_run_scope(const SessionTurn& turn,
                                                          std::optional<project_fs::SessionFsContext> context);

  // The connections phase of an interactive run: GetConnections, each
  // provider's actions side by side, the project's MCP servers read and
  // resolved. None when GetConnections failed (logged).
  runtime::Task<std::optional<RunToolSetup>> prepare_run_tool(std::string user_id,
                                                              std::optional<std::string> project_id);
  // The run's tools from the set-up: the MCP outcome (every configured
  // server unavailable, "could not connect", in this build), the action
  // catalog and the browser, computer and connections flags. Never fails.
  runtime::Task<RunTools> resolve_run_tools(const SessionTurn& turn, const RunKind& kind,
                                            std::optional<RunToolSetup> setup);

  // Whether the run continues a paused tool call; nullopt ends the run here
  // (what the manager's row says has been handled), with `requeue` set when
  // the message should wait for the next ping.
  struct ResumeCheck {
    std::optional<Resume> resume;
    bool requeue = false;
  };
  runtime::Task<ResumeCheck> detect_resume(SessionTurn& turn);
  // Placeholder tokens for the senders the session does not know yet.
  runtime::Task<void> load_person_tokens(SessionTurn& turn);

  // The agent of the run: the build record filled from the model, scope,
  // skills and run kind (which parts a restricted, scheduled or onboarding
  // run gets), and the location and instructions of its system prompt.
  runtime::Task<agent::build::BuiltAgent> build_run_agent(const SessionTurn& turn, const ResolvedModel& model,
                                                          const RunScope& scope, RunTools tools,
                                                          const RunSkills& skills, const RunKind& kind);
  // Brings the run's working directory home once the run is over: throws a
  // read-only session's copy away, or finalises the session (a regular one
  // is merged into main and sent to the store) and reports its conflicts as
  // a "project_file_conflicts" event and on the assistant message, whose
  // status stays `message_status`, the one the run ended in ("done",
  // "paused", "stopped"). Returns the conflicts; never fails (what goes
  // wrong is logged).
  runtime::Task<std::vector<project_fs::FileConflictInfo>> finalize_run_fs(const SessionTurn& turn,
                                                                           const RunScope& scope, bool agent_completed,
                                                                           std::string message_status);
  // The "project_file_conflicts" event of the turn's assistant message
  // (nothing without one); failures are logged.
  runtime::Task<void> publish_project_file_conflicts(const SessionTurn& turn,
                                                     const std::vector<project_fs::FileConflictInfo>& conflicts);

  // The three below read the turn by reference: it must outlive the awaited
  // call (co_await them where the turn lives).

  // Ends a run that failed before its agent existed: shows the text to the
  // model-key rejection detector, closes the assistant message ("stopped",
  // the text as content) and then publishes a failed agent_end carrying the
  // text. Its own failures are logged, never returned.
  runtime::Task<void> finalize_failed_run(const SessionTurn& turn, std::string failure_text);
  // finalize_failed_run, then the text as the error a set-up step returns.
  runtime::Task<base::Error> fail_set_up(const SessionTurn& turn, std::string failure_text);

  // UpdateMessageStatus of the turn's assistant message (nothing without
  // one); a final failure is logged.
  runtime::Task<void> finalize_assistant_message(const SessionTurn& turn, std::string status, std::string content);

  // Publishes {"type":"agent_end","data":{session_id, message_id, content,
  // success:false, error}} for the turn's assistant message (nothing without
  // one); a failure is logged.
  runtime::Task<void> publish_agent_end_failed(const SessionTurn& turn, std::string content, std::string error);

  // The run snapshot: CreateAgentRun with every stored step so far and the
  // given content. Nothing is sent without steps or without an assistant
  // message; a trailing call still running is kept only with
  // `keep_pending`. A failure is logged; the next snapshot repeats it all.
  runtime::Task<void> persist_agent_run_snapshot(const SessionTurn& turn, const run_steps::Steps& steps,
                                                 std::string content, bool keep_pending);
  // The snapshot with empty content.
  runtime::Task<void> persist_completed_steps(const SessionTurn& turn, const run_steps::Steps& steps,
                                              bool keep_pending);
  // Stores each tool call from `first_step` on as a tool_call and a
  // tool_result message (one at a time, call before result) and returns the
  // pairs that were both stored. A present `paused_id` marks the paused
  // call (at `paused_index` when that is a stored call, else the last).
  // Consumes the run's events until the source closes, a pause, an error
  // or a normal end that could not be stored; persists steps, usage and
  // exchanges on the way and brings `turn.session` up to date after a
  // normal end. Never fails: what went wrong is in the result.
  runtime::Task<RunDrain> drain_run_events(RunEventSource& events, SessionTurn& turn, const Resume& resume,
                                           const config::ModelCompaction& compaction, const RunSkills& skills);

  // FinalizeMessage with the usage for billing; a failure's message is the
  // text the run reports. Nothing is sent without an assistant message.
  runtime::Task<base::Result<void>> finalize_with_usage(const SessionTurn& turn, std::string status,
                                                        std::string content, const llm::Usage& usage);

  runtime::Task<std::vector<ToolExchange>> persist_tool_exchanges(const SessionTurn& turn,
                                                                  const run_steps::Steps& steps,
                                                                  std::optional<size_t> paused_index,
                                                                  std::optional<std::string> paused_id,
                                                                  size_t first_step = 0);

 private:
  AgentRunner(manager::WorkspaceManagerClient client, config::Config config);

  config::Config config_;
  manager::WorkspaceManagerClient client_;
  std::shared_ptr<manager::ActiveRunAborts> aborts_;
  std::shared_ptr<RequeuedToolCalls> requeued_tool_calls_;
  RunStarter starter_;
  std::shared_ptr<project_fs::ProjectFs> project_fs_;
};

// Starts runs on the agent's run task (agent::stream::spawn_stream),
// publishing through `client`.
RunStarter stream_run_starter(manager::WorkspaceManagerClient client);

namespace agent_runner::resume {
// The history the model sees before the prompt, and the prompt: the
// continuation text of a resume, else the user's message with its sender
// prefix. Nothing for a resume without a continuation. Clears the session's
// warm transcript either way.
std::optional<std::pair<std::vector<llm::Message>, llm::Message>> run_history_and_prompt(
    SessionTurn& turn, const Resume& resume, const RunSkills& skills, const std::filesystem::path& working_dir,
    bool vision);
}  // namespace agent_runner::resume

// The failed agent_end record as sent: compact JSON, keys in wire order.
std::string failed_agent_end_json(std::string_view session_id, std::string_view message_id, std::string_view content,
                                  std::string_view error);

}  // namespace runner
