// The child runs of the dispatch_subagents tool: SubagentRuns binds a parent
// run's context (client, ids, model, jail, working directory, skills, file
// access, the table of active runs) and runs each child the tool hands it as
// an agent run of its own, in a chat session of its own: session, agent,
// run task registered under the parent for stopping, event drain under the
// wall-clock budget, steps and usage stored on the child session, result.
//
// Lives on the loop; one per parent run, shared by the tool's child tasks.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/build/agent_build.h"
#include "agent/stream/run_task.h"
#include "agent/tools/subagents/child_run.h"
#include "agent/vision/vision_model.h"
#include "config/config.h"
#include "llm/stream_item.h"
#include "manager/active_run_aborts.h"
#include "manager/client.h"
#include "runner/run_steps.h"
#include "sandbox/sandbox.h"
#include "session/session.h"
#include "skills/skill.h"

namespace runner {

// A child's result keeps the first 8192 and the last 2048 bytes of a long
// answer or output.
inline constexpr size_t kChildResultHead = 8192;
inline constexpr size_t kChildResultTail = 2048;
// How long a child whose run was aborted waits for the run task (and the
// jailed commands it started) to be gone before it lets the next writer in.
inline constexpr std::chrono::seconds kChildEndBound{30};

struct ParentRunContext {
  manager::WorkspaceManagerClient client;
  std::string parent_session_id;
  std::string parent_message_id;
  std::string user_id;     // sent with the session request and the finalisation
  std::string model_name;  // the stored model text
  agent::vision::VisionExpandingModel model;
  bool vision = true;
  sandbox::Sandbox sandbox{true, std::nullopt};
  std::filesystem::path root;  // the parent's working directory: children work in its files
  std::optional<std::string> project_id;
  std::shared_ptr<const std::vector<skills::Skill>> skills;
  std::optional<std::vector<std::filesystem::path>> skill_dirs;
  std::map<std::string, std::string> catalog_versions;
  std::optional<session::FileAccess> file_access;
  config::Config config;
  std::shared_ptr<manager::ActiveRunAborts> aborts;
  // Stamps the drain's deadline; steady time unless a test hands its own.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// What the drain of one child collected.
struct ChildDrain {
  std::string status = "error";
  std::string answer;
  std::string error_text;
  std::string streamed_text;
  run_steps::Steps steps;
  llm::Usage usage;
  std::string segment;
  std::unordered_map<std::string, size_t> open_calls;
  bool closed = false;  // the queue closed: the run task has ended
};

// Reads the run's events until a closing event, the queue's end or the
// deadline; records the steps on the way.
runtime::Task<ChildDrain> drain_child(runtime::Receiver<agent::stream::RunEvent>& events,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::function<std::chrono::steady_clock::time_point()> now);

// The result text of a child that ended without an answer: the message (or
// "(no response — see session {id})"), then the run's output, cut in the
// middle, when there was any.
std::string failure_result(std::string_view message, std::string_view output, std::string_view session_id);

class SubagentRuns final : public agent::tools::subagents::ChildRuns {
 public:
  explicit SubagentRuns(ParentRunContext parent) : parent_(std::move(parent)) {}
  runtime::Task<agent::tools::subagents::SubagentResult> run(agent::tools::subagents::ChildRun child) override;

 private:
  using ChildRun = agent::tools::subagents::ChildRun;
  struct ChildSession {
    std::string session_id;
    std::string message_id;  // may be empty: nothing is stored then
  };

  bool parent_stopped(const ChildRun& child) const;
  // The child's chat session, or the result text of a child not started.
  runtime::Task<base::Result<ChildSession>> create_session(const ChildRun& child);
  agent::build::AgentBuild child_build(const ChildRun& child, const ChildSession& session,
                                       const sandbox::Sandbox& sandbox) const;
  // Builds and starts the run, registers it under the parent and drains it
  // under the budget; returns once the run and its commands are gone.
  runtime::Task<ChildDrain> run_child(const ChildRun& child, const ChildSession& session,
                                      const agent::stream::ParentLink& link);
  // The steps, content, status and usage on the child session.
  runtime::Task<void> store_child_run(const ChildSession& session, ChildDrain& d);
  // The agent_end of a timed-out child, which its run never sent.
  runtime::Task<void> publish_child_end_failed(const ChildSession& session, const ChildDrain& d,
                                               const agent::stream::ParentLink& link);
  static agent::tools::subagents::SubagentResult child_result(const ChildRun& child, const ChildSession& session,
                                                              const ChildDrain& d);

  ParentRunContext parent_;
};

}  // namespace runner
