#include "runner/subagent_runs.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <utility>

#include "agent/build/agent_build.h"
#include "agent/pause_checkpoints.h"
#include "agent/prompt/prompt.h"
#include "agent/tools/shell/bash.h"
#include "base/json.h"
#include "base/utf8.h"
#include "runner/agent_runner.h"
#include "runner/per_session_tools.h"
#include "runtime/timer.h"
#include "telemetry/log.h"

namespace runner {
namespace {

namespace subagents = agent::tools::subagents;
using agent::stream::RunEvent;
namespace run_event = agent::stream::run_event;

const telemetry::Logger log{"agent::tools::dispatch_subagents"};

subagents::SubagentResult not_started(const subagents::ChildRun& child, std::string text) {
  subagents::SubagentResult r;
  r.name = std::string(child.spec->name);
  r.title = child.title;
  r.status = "error";
  r.result = std::move(text);
  return r;
}

constexpr std::string_view kStoppedBeforeStart = "the parent run was stopped before this subagent started";

std::string child_end_failed_json(const std::string& session_id, const std::string& message_id,
                                  const std::string& content, const std::string& error,
                                  const agent::stream::ParentLink& link) {
  base::Json data = base::Json::object();
  data["session_id"] = session_id;
  data["message_id"] = message_id;
  data["content"] = base::make_valid_utf8(content);
  data["success"] = false;
  data["error"] = error;
  data["parent_session_id"] = link.parent_session_id;
  data["parent_message_id"] = link.parent_message_id;
  data["subagent_name"] = link.subagent_name;
  if (!link.subagent_title.empty()) data["subagent_title"] = link.subagent_title;
  base::Json event = base::Json::object();
  event["type"] = "agent_end";
  event["data"] = std::move(data);
  return base::to_compact(event);
}

// Reads the queue to its end, then waits until no task holds the run's tools
// any more: the tools' driver is aborted by the run task only on its way
// out, so the queue's end alone does not mean their commands are gone.
runtime::Task<bool> wait_for_run_end(runtime::Receiver<RunEvent>& events, std::vector<std::weak_ptr<llm::Tool>> tools) {
  while (co_await events.recv()) {
  }
  constexpr auto kPoll = std::chrono::milliseconds(5);
  while (std::any_of(tools.begin(), tools.end(), [](const auto& t) { return !t.expired(); })) {
    co_await runtime::sleep_for(kPoll);
  }
  co_return true;
}

// A child whose kind has no writer tool promises the orchestrator to change
// nothing: the commands it can start (skill scripts) see the working tree,
// with its project and repository, read-only, and never run unjailed.
sandbox::Sandbox read_only_child_sandbox(sandbox::Sandbox box, const std::filesystem::path& tree) {
  if (!box.read_only_project) box.read_only_project = tree;
  // The repository lies in the project's main directory, read-only now.
  box.git_common_dir.reset();
  box.git_store.reset();
  box.os_jail_required = true;
  return box;
}

}  // namespace

namespace {

// Reads events into `d` until a closing event or the queue's end. A clock
// handed in may pass the deadline between two events: that ends it too.
runtime::Task<void> drain_events(runtime::Receiver<RunEvent>& events, ChildDrain& d,
                                 std::chrono::steady_clock::time_point deadline,
                                 const std::function<std::chrono::steady_clock::time_point()>& now) {
  for (;;) {
    if (deadline - now() <= std::chrono::steady_clock::duration::zero()) {
      d.status = "timeout";
      co_return;
    }
    std::optional<RunEvent> next = co_await events.recv();
    if (!next) {
      d.closed = true;
      co_return;
    }
    RunEvent& event = *next;
    if (auto* text = std::get_if<run_event::Text>(&event)) {
      d.streamed_text += text->text;
      d.segment += text->text;
    } else if (auto* reasoning = std::get_if<run_event::Reasoning>(&event)) {
      run_steps::flush_text_segment(d.steps, d.segment);
      run_steps::push_reasoning_step(d.steps, reasoning->text);
    } else if (auto* call = std::get_if<run_event::ToolCall>(&event)) {
      run_steps::flush_text_segment(d.steps, d.segment);
      d.open_calls.insert_or_assign(call->call_id, d.steps.size());
      run_steps::Step step;
      step.set_type(std::string(run_steps::kToolCall));
      step.set_name(call->tool_name);
      step.set_arguments(call->arguments.str());
      d.steps.push_back(std::move(step));
    } else if (auto* result = std::get_if<run_event::ToolResult>(&event)) {
      std::optional<size_t> position;
      if (auto it = d.open_calls.find(result->call_id); it != d.open_calls.end()) {
        position = it->second;
        d.open_calls.erase(it);
      }
      run_steps::set_tool_step_content(d.steps, position, result->output);
    } else if (std::holds_alternative<run_event::Paused>(event)) {
      d.status = "paused";
      co_return;
    } else if (auto* error = std::get_if<run_event::Error>(&event)) {
      d.error_text = error->message;
      d.status = (error->message == "paused" || error->message == "denied") ? "paused" : "error";
      co_return;
    } else if (auto* done = std::get_if<run_event::Done>(&event)) {
      d.answer = done->final_text;
      d.usage = done->usage;
      d.status = "done";
      co_return;
    }
  }
}

}  // namespace

runtime::Task<ChildDrain> drain_child(runtime::Receiver<RunEvent>& events,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::function<std::chrono::steady_clock::time_point()> now) {
  ChildDrain d;
  // One timer for the whole drain: a timer raced against each event costs a
  // cancelled wait (an exception) per event, on the loop.
  const auto left = deadline - now();
  if (left <= std::chrono::steady_clock::duration::zero() ||
      !co_await runtime::with_timeout(left, drain_events(events, d, deadline, now))) {
    d.status = "timeout";
  }
  run_steps::flush_text_segment(d.steps, d.segment);
  if (d.status != "done") run_steps::mark_interrupted_tools(d.steps, d.open_calls);
  co_return d;
}

std::string failure_result(std::string_view message, std::string_view output, std::string_view session_id) {
  std::string headline =
      message.empty() ? "(no response \xE2\x80\x94 see session " + std::string(session_id) + ")" : std::string(message);
  if (base::trim(output).empty()) return headline;
  return headline + "\n\nOutput before the run ended:\n" +
         agent::tools::shell::bash::cut_middle(output, kChildResultHead, kChildResultTail);
}

bool SubagentRuns::parent_stopped(const subagents::ChildRun& child) const {
  // A stop of the parent takes its handle out of the table; a dropped call
  // marks its batch. Either way a child that has not started stays unstarted.
  if (child.stop && child.stop->stopped) return true;
  return parent_.aborts && !parent_.aborts->has_run(parent_.parent_session_id);
}

runtime::Task<subagents::SubagentResult> SubagentRuns::run(subagents::ChildRun child) {
  if (parent_stopped(child)) {
    log.info("dispatch_subagents: parent stopped; child not started",
             {{"parent_session_id", parent_.parent_session_id}, {"spec", std::string(child.spec->name)}});
    co_return not_started(child, std::string(kStoppedBeforeStart));
  }
  auto created = co_await create_session(child);
  if (!created) co_return not_started(child, created.error().to_string());
  const ChildSession& session = *created;
  const agent::stream::ParentLink link{parent_.parent_session_id, parent_.parent_message_id,
                                       std::string(child.spec->name), child.title};

  ChildDrain d;
  if (parent_stopped(child)) {
    // The session exists by now: it is closed below as stopped, without a
    // model request.
    d.error_text = std::string(kStoppedBeforeStart);
  } else {
    d = co_await run_child(child, session, link);
  }
  if (!session.message_id.empty()) {
    co_await store_child_run(session, d);
    if (d.status == "timeout") co_await publish_child_end_failed(session, d, link);
  }
  if (parent_.aborts) parent_.aborts->clear_child(parent_.parent_session_id, session.session_id);
  co_return child_result(child, session, d);
}

runtime::Task<base::Result<SubagentRuns::ChildSession>> SubagentRuns::create_session(const subagents::ChildRun& child) {
  const std::string spec_name(child.spec->name);
  proto::CreateSubagentSessionRequest request;
  request.set_parent_session_id(parent_.parent_session_id);
  request.set_parent_message_id(parent_.parent_message_id);
  request.set_subagent_name(spec_name);
  request.set_prompt(base::make_valid_utf8(child.prompt));
  request.set_user_id(parent_.user_id);
  auto created = co_await parent_.client.create_subagent_session(std::move(request));
  if (!created) {
    log.warn("CreateSubagentSession failed", {{"error", created.error().outermost()},
                                              {"parent_session_id", parent_.parent_session_id},
                                              {"spec", spec_name}});
    co_return base::fail("failed to create subagent session: " + created.error().outermost() +
                         "; child was not started (no synthetic session id)");
  }
  if (created->session_id().empty()) {
    log.warn("CreateSubagentSession returned empty ids",
             {{"parent_session_id", parent_.parent_session_id}, {"spec", spec_name}});
    co_return base::fail("CreateSubagentSession returned empty session ids; child was not started");
  }
  co_return ChildSession{created->session_id(), created->assistant_message_id()};
}

agent::build::AgentBuild SubagentRuns::child_build(const subagents::ChildRun& child, const ChildSession& session,
                                                   const sandbox::Sandbox& sandbox) const {
  const std::string spec_name(child.spec->name);
  agent::build::AgentBuild build = agent::build::AgentBuild::defaults();
  build.max_turns = child.max_turns;
  build.tool_allowlist = std::vector<std::string>(child.spec->tools.begin(), child.spec->tools.end());
  build.system_prompt_override = agent::prompt::SystemPromptOverride::builtin_template("subagents/" + spec_name + ".j2",
                                                                                       child.spec->system_prompt);
  // The child's own session-bound tools; the allow-list keeps those its
  // kind names. The reveal hook gets the client too, so a child's tools
  // see the values its prompt names by placeholder, as the parent's do.
  PerSessionInputs per_session{.client = parent_.client};
  per_session.skills = parent_.skills;
  per_session.loaded = std::make_shared<agent::tools::skills::LoadedSkills>();
  per_session.session_id = session.session_id;
  per_session.message_id = session.message_id;
  per_session.project_id = parent_.project_id.value_or("");
  per_session.dir = parent_.root;
  per_session.sandbox = sandbox;
  per_session.catalog_versions = parent_.catalog_versions;
  PerSessionTools session_tools = build_per_session_tools(std::move(per_session));
  agent::tools::append(build.tools, std::move(session_tools.tools));
  build.tools.push_back(std::move(session_tools.load_skill));
  build.pii_client = parent_.client;
  build.skills = parent_.skills;
  build.skill_dirs = parent_.skill_dirs;
  build.root = parent_.root;
  build.cwd = parent_.root;
  build.file_access = parent_.file_access;
  build.vision = parent_.vision;
  build.browser_surface = false;
  return build;
}

runtime::Task<ChildDrain> SubagentRuns::run_child(const subagents::ChildRun& child, const ChildSession& session,
                                                  const agent::stream::ParentLink& link) {
  const std::string spec_name(child.spec->name);
  sandbox::Sandbox sandbox =
      subagents::is_writer(*child.spec) ? parent_.sandbox : read_only_child_sandbox(parent_.sandbox, parent_.root);
  agent::build::AgentBuild build = child_build(child, session, sandbox);
  agent::build::BuiltAgent built = co_await agent::build::build_agent(
      std::move(build), std::move(sandbox), parent_.model.for_session(session.session_id), parent_.config, "");

  std::vector<std::weak_ptr<llm::Tool>> tools(built.spec.tools.begin(), built.spec.tools.end());
  const runtime::Executor ex = co_await asio::this_coro::executor;
  agent::stream::AgentStream stream =
      agent::stream::spawn_stream(ex, std::move(built.spec), llm::user_text(child.prompt), {}, session.session_id,
                                  session.message_id, "", link, parent_.client);
  if (parent_.aborts) parent_.aborts->register_child(parent_.parent_session_id, session.session_id, stream.abort);

  const auto now = parent_.now ? parent_.now : [] { return std::chrono::steady_clock::now(); };
  const auto deadline = now() + std::chrono::seconds(child.wall_clock_secs);
  ChildDrain d = co_await drain_child(stream.events, deadline, now);

  if (d.status == "timeout") {
    log.warn(
        "dispatch_subagents: child timed out, aborting",
        {{"child_session_id", session.session_id}, {"spec", spec_name}, {"wall_clock_secs", child.wall_clock_secs}});
    stream.abort.abort();
    d.error_text = "exceeded " + std::to_string(child.wall_clock_secs) + "s wall-clock budget; aborted. See session " +
                   session.session_id + " for partial work.";
  }
  // Only once the run task and the task that drives its tools are gone
  // (their last handles on the child's tools dropped, every jailed command
  // killed with the frame that waited on it) may the next writer have the
  // working tree.
  if (!co_await runtime::with_timeout(kChildEndBound, wait_for_run_end(stream.events, std::move(tools)))) {
    log.error("dispatch_subagents: child run did not end in time",
              {{"child_session_id", session.session_id}, {"spec", spec_name}});
  }
  co_return d;
}

runtime::Task<void> SubagentRuns::store_child_run(const ChildSession& session, ChildDrain& d) {
  const std::string content = !d.answer.empty() ? d.answer : !d.streamed_text.empty() ? d.streamed_text : d.error_text;
  const std::string stored_status = d.status == "done" ? "done" : d.status == "paused" ? "paused" : "stopped";
  run_steps::push_final_message_step(d.steps, content);

  proto::CreateAgentRunRequest run;
  run.set_message_id(session.message_id);
  run.set_content(base::make_valid_utf8(content));
  // The parent's filter and cut: no load_skill bookkeeping, no text over
  // the stored limit, so one large tool output cannot push the request
  // past the message size limit.
  for (run_steps::Step& step : run_steps::steps_for_persist(d.steps, true)) {
    step.set_arguments(base::make_valid_utf8(step.arguments()));
    step.set_content(base::make_valid_utf8(step.content()));
    *run.add_steps() = std::move(step);
  }
  run.set_session_id(session.session_id);
  if (auto stored = co_await parent_.client.create_agent_run(std::move(run)); !stored) {
    log.warn("dispatch_subagents: failed to persist child agent run; child session transcript may be empty",
             {{"error", stored.error().outermost()}, {"child_session_id", session.session_id}});
  }

  proto::FinalizeMessageRequest fin;
  fin.set_session_id(session.session_id);
  fin.set_message_id(session.message_id);
  fin.set_status(stored_status);
  fin.set_content(base::make_valid_utf8(content));
  fin.set_success(d.status == "done");
  fin.set_user_id(parent_.user_id);
  fin.set_model(parent_.model_name);
  fin.set_provider(usage_provider());
  fin.set_input_tokens(d.usage.input_tokens);
  fin.set_output_tokens(d.usage.output_tokens);
  fin.set_cache_read_tokens(d.usage.cached_input_tokens);
  fin.set_cache_write_tokens(d.usage.cache_write_tokens);
  fin.set_reasoning_tokens(d.usage.reasoning_tokens);
  if (auto finalized = co_await parent_.client.finalize_message(std::move(fin)); !finalized) {
    log.warn("dispatch_subagents: failed to finalize child message; child session transcript may be empty",
             {{"error", finalized.error().outermost()}, {"child_session_id", session.session_id}});
  }
}

runtime::Task<void> SubagentRuns::publish_child_end_failed(const ChildSession& session, const ChildDrain& d,
                                                           const agent::stream::ParentLink& link) {
  proto::PublishAgentEventRequest event;
  event.set_event(child_end_failed_json(session.session_id, session.message_id, d.streamed_text, d.error_text, link));
  if (auto published = co_await parent_.client.publish_agent_event(std::move(event)); !published) {
    log.warn("dispatch_subagents: failed to publish agent_end for timed-out child",
             {{"error", published.error().outermost()}, {"child_session_id", session.session_id}});
  }
}

subagents::SubagentResult SubagentRuns::child_result(const subagents::ChildRun& child, const ChildSession& session,
                                                     const ChildDrain& d) {
  subagents::SubagentResult r;
  r.name = std::string(child.spec->name);
  r.title = child.title;
  r.session_id = session.session_id;
  r.assistant_message_id = session.message_id;
  r.status = d.status;
  r.result = !d.answer.empty() ? agent::tools::shell::bash::cut_middle(d.answer, kChildResultHead, kChildResultTail)
                               : failure_result(d.error_text, d.streamed_text, session.session_id);
  r.input_tokens = d.usage.input_tokens;
  r.output_tokens = d.usage.output_tokens;
  return r;
}

}  // namespace runner
