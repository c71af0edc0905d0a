// The demo host: plays the desktop host, the workspace manager and the model
// endpoint for one conversation, on this machine, with nothing to set up.
//
// It serves the in-process test manager with one queued user message and the
// scripted model server with a two-turn reply (a `write` tool call, then an
// answer), starts the built `agent` against them, pings the session, prints
// every agent event the agent publishes as one readable line and then the
// final answer, and exits 0 when the run finished.
//
//   demo_host
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "proto/workspace_manager.h"
#include "tests/e2e/agent_process.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::FakeWorkspaceManager;
using test_support::ModelReply;
using test_support::Reply;
namespace chunks = test_support::model_chunks;

constexpr std::string_view kSessionId = "demo-session";
constexpr std::string_view kQuestion = "Write a haiku about the sea into haiku.txt, then tell me what you wrote.";
constexpr std::string_view kHaiku =
    "Grey waves fold and rise\nsalt wind combs the sleeping dunes\nthe tide keeps its time";

std::mutex print_mu;
std::condition_variable run_ended;
bool saw_end = false;  // under print_mu

void say(const std::string& line) {
  std::lock_guard lock(print_mu);
  std::cout << line << std::endl;
}

// One published agent event as a line a person can read.
std::string readable(std::string_view event) {
  auto parsed = base::parse_lenient(event);
  if (!parsed || !parsed->is_object()) return "  event (unreadable)";
  const std::string type = base::get_string(*parsed, "type").value_or("?");
  const base::Json* data = base::get_object(*parsed, "data");
  auto field = [&](std::string_view key) { return data ? base::get_string(*data, key).value_or("") : std::string(); };
  if (type == "agent_start") return "  run started";
  if (type == "agent_message") {
    std::string text = field("content");
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
      text.insert(at + 1, "    ");
    return "  assistant: " + text;
  }
  if (type == "agent_thought") return "  thinking: " + field("content");
  if (type == "agent_tool_call") {
    if (field("tool_status") == "running") return "  tool call: " + field("tool_name") + " " + field("tool_arguments");
    return "  tool " + field("tool_status") + ": " + field("tool_name") + " -> " + field("content");
  }
  if (type == "agent_end") {
    const bool ok = data && data->contains("success") && (*data)["success"] == true;
    return ok ? "  run ended" : "  run failed: " + field("error");
  }
  return "  " + type;
}

// Prints a published event; the run's end event is also noted for main.
void show_event(std::string_view event) {
  const std::string line = readable(event);
  std::lock_guard lock(print_mu);
  std::cout << line << std::endl;
  auto parsed = base::parse_lenient(event);
  if (parsed && parsed->is_object() && base::get_string(*parsed, "type") == "agent_end") {
    saw_end = true;
    run_ended.notify_all();
  }
}

// Waits up to `bound` for the run's end event.
bool wait_for_end(std::chrono::seconds bound) {
  std::unique_lock lock(print_mu);
  return run_ended.wait_for(lock, bound, [] { return saw_end; });
}

}  // namespace

int main() {
  test_support::TempDir dir;
  const std::filesystem::path workspace = dir.path() / "workspace";
  std::filesystem::create_directories(workspace);

  FakeWorkspaceManager manager;
  test_support::ScriptedModelServer model;

  proto::Message question;
  question.set_id("m1");
  question.set_role("user");
  question.set_content(std::string(kQuestion));
  question.set_user_id("demo-user");
  proto::SessionMessages queued;
  *queued.add_messages() = question;
  manager.push("GetPendingMessages", Reply::message(queued));
  proto::Session session;
  session.set_id(std::string(kSessionId));
  manager.set_default("GetSession", Reply::message(session));
  proto::AssistantMessageCreated created;
  created.set_id("a1");
  manager.push("CreateAssistantMessage", Reply::message(created));
  proto::GetModelInfoResponse info;
  info.set_found(true);
  info.set_context_window(128000);
  info.set_supports_vision(false);
  manager.set_default("GetModelInfo", Reply::message(info));
  manager.set_default("PublishAgentEvent", Reply::handler([](const test_support::RecordedRequest& r) {
                        show_event(r.as<proto::PublishAgentEventRequest>().event());
                        return Reply::message(proto::PublishAgentEventResponse{});
                      }));

  model.push(ModelReply::stream()
                 .event(chunks::tool_call(0, "call_write", "write", ""))
                 .event(chunks::tool_call(0, "", "", R"({"path":"haiku.txt",)"))
                 .event(chunks::tool_call(0, "", "", "\"content\":" + base::Json(std::string(kHaiku)).dump() + "}"))
                 .event(chunks::finish("tool_calls"))
                 .event(chunks::usage({{"prompt_tokens", 120}, {"completion_tokens", 30}}))
                 .done());
  model.push(ModelReply::stream()
                 .event(chunks::text("I wrote a haiku about the sea into haiku.txt:\n\n"))
                 .event(chunks::text(std::string(kHaiku)))
                 .event(chunks::finish("stop"))
                 .event(chunks::usage({{"prompt_tokens", 180}, {"completion_tokens", 40}}))
                 .done());

  say("demo: the user asks \"" + std::string(kQuestion) + "\"");
  e2e::AgentProcess::Env env = {{"WORKSPACE_TOKEN", "demo-token"},
                                {"WORKSPACE_RPC_ADDR", manager.address()},
                                {"SECURE", "0"},
                                {"WORKSPACE_ROOT", workspace.string()},
                                {"OPENAI_BASE_URL", model.base_url()},
                                {"LITELLM_API_KEY", "demo-key"},
                                {"RUST_LOG", "warn"},
                                {"SESSION_WARM_IDLE_TIMEOUT_SECS", "1"}};
  e2e::AgentProcess agent(env, dir.path());
  agent.write_line(R"({"type":"ping","session_id":")" + std::string(kSessionId) + R"("})");

  // The end event may be published after the final message is saved, and
  // the end of input ends the process: both come before stdin closes.
  const bool finished = manager.wait_for_requests("FinalizeMessage", 1, std::chrono::seconds(60)) &&
                        wait_for_end(std::chrono::seconds(30));
  agent.close_stdin();
  const std::optional<int> status = agent.wait_exit(std::chrono::seconds(30));
  if (!finished) {
    std::cerr << "demo: the run did not finish\n";
    for (const auto& line : agent.stdout_lines()) std::cerr << line << "\n";
    return 1;
  }
  const auto final = manager.requests_as<proto::FinalizeMessageRequest>("FinalizeMessage").at(0);
  say("demo: final answer (" + final.status() + "):");
  say(final.content());
  const std::filesystem::path written = workspace / ".nivra" / "scratch" / std::string(kSessionId) / "haiku.txt";
  say("demo: haiku.txt " + std::string(std::filesystem::exists(written) ? "was written" : "is missing") +
      " in the session's scratch directory");
  if (!status || *status != 0) {
    std::cerr << "demo: the agent exited with " << (status ? std::to_string(*status) : "no status") << "\n";
    return 1;
  }
  return std::filesystem::exists(written) ? 0 : 1;
}
