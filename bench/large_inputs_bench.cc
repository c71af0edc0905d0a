// Resident memory of large inputs on the roads a real run takes, one case
// after the other in this one process, each measured against its input's
// size:
//   mcp       five runs, each calling run_tool on an MCP server over
//             streamable HTTP whose "tools/call" answers 20 MiB of text as
//             one JSON document; the connection is made once and shared, as
//             the connection cache shares it;
//   args      one run whose model streams eight `write` calls of 10 MiB
//             arguments, each refused (the file exists), with the
//             turn-recovery hook; the input is the 80 MiB of arguments the
//             run's transcript holds;
//   webfetch  one run calling webfetch on a 30 MiB page.
// Every run goes through the run task (agent loop, gated tools, publisher,
// events to a consumer that keeps the closing event as the runner does) with
// the chat-completions client over HTTP. The peers (the scripted model
// server, the MCP server, the workspace manager, whose WebFetch fetches the
// page from a plain HTTP server) run in a child process forked before any
// thread, so their copies do not count.
//
// Per run it prints the peak resident growth over the resident memory before
// the case, as a multiple of the input (goal: at most 3, 2 for arguments),
// and the resident memory after the run (given back?), read once the heap
// trims the run asked for (on the blocking pool) have run. The peak (VmHWM)
// is reset before each run through /proc/self/clear_refs. After the last run of
// a case it prints what a malloc_trim(0) by the bench would still hand back.
//
// The cases run in the order the model's replies are queued: webfetch, mcp,
// args. Without arguments the whole set runs twice, each in a process of its
// own: with the heap policy the agent sets at start (base::tune_heap)
// and, for reference, with glibc's default. `large_inputs_bench agent|default
// [webfetch|mcp]` runs one set, stopping after the named case (for a heap
// profiler).
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "agent/stream/run_task.h"
#include "agent/tool_media/media_port.h"
#include "agent/tools/files/write.h"
#include "agent/tools/frame/gate.h"
#include "agent/tools/frame/tool_state.h"
#include "agent/tools/integrations/register.h"
#include "agent/tools/integrations/run_tool.h"
#include "agent/tools/web/web_tools.h"
#include "agent/turn_recovery/turn_recovery.h"
#include "base/heap.h"
#include "bench/proc_memory.h"
#include "llm/chat_model.h"
#include "llm/litellm.h"
#include "mcp/remote_transport.h"
#include "mcp/transport.h"
#include "runtime/blocking.h"
#include "runtime/testing.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scripted_model_server.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kMcpAnswerBytes = 20 * kMiB;
constexpr int kMcpRuns = 5;
constexpr size_t kArgumentBytes = 10 * kMiB;
constexpr int kArgumentCalls = 8;
constexpr size_t kPageBytes = 30 * kMiB;
constexpr size_t kPieceBytes = 64 * 1024;  // argument text per streamed chunk

using Json = nlohmann::ordered_json;

using bench::reset_peak;
using bench::status_bytes;

double mb(uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

// Prose of `bytes` bytes with a line break every few words, as a page or a
// tool's text is.
std::string prose(size_t bytes) {
  static constexpr std::string_view kLine = "lorem ipsum dolor sit amet, \"consectetur\" adipiscing elit\n";
  std::string out;
  out.reserve(bytes);
  while (out.size() < bytes) out.append(kLine.substr(0, std::min(kLine.size(), bytes - out.size())));
  return out;
}

// ---- the model's replies ----

std::string sse(const Json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

test_support::ModelReply tool_call_reply(const std::string& id, const std::string& name, const std::string& args) {
  Json call = {{"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
  test_support::ModelReply reply = test_support::ModelReply::stream();
  reply.send(sse({{"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", {call}}}}}}}}));
  reply.send(sse({{"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "tool_calls"}}}}}));
  reply.send("data: [DONE]\n\n");
  return reply;
}

test_support::ModelReply answer_reply(const std::string& text) {
  test_support::ModelReply reply = test_support::ModelReply::stream();
  reply.send(sse({{"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", "stop"}}}}}));
  reply.send("data: [DONE]\n\n");
  return reply;
}

// One `write` call whose arguments, {"path": "taken.txt", "content": "..."},
// come in pieces of kPieceBytes.
test_support::ModelReply write_call_reply(int turn) {
  const std::string args = Json{{"path", "taken.txt"}, {"content", prose(kArgumentBytes)}}.dump();
  test_support::ModelReply reply = test_support::ModelReply::stream();
  Json open = {{"index", 0},
               {"id", "call_" + std::to_string(turn)},
               {"type", "function"},
               {"function", {{"name", "write"}, {"arguments", ""}}}};
  reply.send(sse({{"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", {open}}}}}}}}));
  for (size_t at = 0; at < args.size(); at += kPieceBytes) {
    Json piece = {{"index", 0}, {"function", {{"arguments", args.substr(at, kPieceBytes)}}}};
    reply.send(sse({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {piece}}}}}}}}));
  }
  reply.send(sse({{"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "tool_calls"}}}}}));
  reply.send("data: [DONE]\n\n");
  return reply;
}

// ---- the peers, in a child process ----

struct Peers {
  std::string model_url;
  std::string mcp_url;
  std::string manager_address;
};

// The MCP server: initialize, the notification, and "tools/call" answered
// with kMcpAnswerBytes of text.
void serve_mcp(httplib::Server& server, const std::string& text) {
  const std::string result_tail = R"(,"result":{"content":[{"type":"text","text":)" + Json(text).dump() + "}]}}";
  server.Post("/mcp", [result_tail](const httplib::Request& req, httplib::Response& res) {
    const Json message = Json::parse(req.body, nullptr, false);
    const std::string method = message.is_object() ? message.value("method", "") : "";
    if (!message.is_object() || !message.contains("id")) {
      res.status = 202;
      return;
    }
    res.set_header("Mcp-Session-Id", "bench-session");
    const std::string head = R"({"jsonrpc":"2.0","id":)" + message["id"].dump();
    if (method == "initialize") {
      Json result = {{"protocolVersion", "2025-11-25"},
                     {"capabilities", {{"tools", Json::object()}}},
                     {"serverInfo", {{"name", "bench-big"}, {"version", "1"}}}};
      res.set_content(head + R"(,"result":)" + result.dump() + "}", "application/json");
    } else if (method == "tools/call") {
      res.set_content(head + result_tail, "application/json");
    } else {
      res.set_content(head + R"(,"error":{"code":-32601,"message":"Method not found"}})", "application/json");
    }
  });
}

[[noreturn]] void run_peers(int url_fd, int lifeline_fd) {
  test_support::ScriptedModelServer model;
  const std::string page = prose(kPageBytes);
  httplib::Server pages;
  pages.Get("/page",
            [&page](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/markdown"); });
  const int page_port = pages.bind_to_any_port("127.0.0.1");
  std::thread page_thread([&] { pages.listen_after_bind(); });
  const std::string page_url = "http://127.0.0.1:" + std::to_string(page_port) + "/page";
  model.push(tool_call_reply("call_fetch", "webfetch", Json{{"url", page_url}}.dump()));
  model.push(answer_reply("The page was read."));

  for (int run = 1; run <= kMcpRuns; ++run) {
    model.push(tool_call_reply("call_mcp_" + std::to_string(run), "run_tool",
                               R"({"provider":"mcp_big","name":"big","input":{}})"));
    model.push(answer_reply("The tool answered."));
  }
  for (int turn = 1; turn <= kArgumentCalls; ++turn) model.push(write_call_reply(turn));
  model.push(answer_reply("All writes were refused."));

  httplib::Server mcp;
  serve_mcp(mcp, prose(kMcpAnswerBytes));
  const int mcp_port = mcp.bind_to_any_port("127.0.0.1");
  std::thread mcp_thread([&] { mcp.listen_after_bind(); });

  test_support::FakeWorkspaceManager manager;
  proto::AuthorizeMcpToolResult allowed;
  allowed.set_status("allowed");
  manager.set_default("AuthorizeMcpTool", test_support::Reply::message(allowed));
  manager.set_default("WebFetch",
                      test_support::Reply::handler([page_port](const test_support::RecordedRequest& request) {
                        const auto asked = request.as<proto::WebFetchRequest>();
                        httplib::Client client("127.0.0.1", page_port);
                        proto::WebFetchResponse fetched;
                        fetched.set_url(asked.url());
                        fetched.set_title("A long page");
                        if (auto got = client.Get("/page")) fetched.set_markdown(got->body);
                        return test_support::Reply::message(fetched);
                      }));

  const std::string urls =
      model.base_url() + "\nhttp://127.0.0.1:" + std::to_string(mcp_port) + "/mcp\n" + manager.address() + "\n";
  if (::write(url_fd, urls.data(), urls.size()) != static_cast<ssize_t>(urls.size())) std::_Exit(1);
  char byte;
  while (::read(lifeline_fd, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

Peers start_peers() {
  int url_pipe[2];
  int lifeline[2];
  if (::pipe(url_pipe) != 0 || ::pipe(lifeline) != 0) std::abort();
  if (::fork() == 0) {
    ::close(url_pipe[0]);
    ::close(lifeline[1]);
    run_peers(url_pipe[1], lifeline[0]);
  }
  ::close(url_pipe[1]);
  ::close(lifeline[0]);  // lifeline[1] stays open until we exit
  std::vector<std::string> lines(1);
  char c;
  while (lines.size() <= 3 && ::read(url_pipe[0], &c, 1) == 1) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back().push_back(c);
    }
  }
  ::close(url_pipe[0]);
  if (lines.size() < 4) {
    std::fprintf(stderr, "the peers did not start\n");
    std::exit(2);
  }
  return Peers{lines[0], lines[1], lines[2]};
}

// ---- the runs ----

uint64_t g_published = 0;

runtime::Task<base::Result<void>> publish_counted(std::string event) {
  g_published += event.size();
  co_return base::Result<void>{};
}

struct RunFigures {
  bool done = false;
  uint64_t peak = 0;   // VmHWM during the run
  uint64_t after = 0;  // VmRSS once the run and its events are gone
};

// One run through the run task; its closing event is kept until the run has
// ended, as the runner keeps it to store the transcript.
runtime::Task<RunFigures> one_run(llm::AgentSpec spec, std::string prompt) {
  const runtime::Executor ex = co_await asio::this_coro::executor;
  reset_peak();
  RunFigures figures;
  {
    agent::stream::StreamOptions options;
    options.idle_budget = std::chrono::seconds(1800);
    options.tool_budget = std::chrono::seconds(1800);
    options.report_rejection = [](std::string_view, std::optional<uint64_t>) {};
    agent::stream::AgentStream stream =
        agent::stream::spawn_stream(ex, std::move(spec), llm::user_text(std::move(prompt)), {}, "s", "m", "u",
                                    std::nullopt, agent::stream::PublishFn(publish_counted), options);
    std::optional<agent::stream::RunEvent> closing;
    while (std::optional<agent::stream::RunEvent> event = co_await stream.events.recv()) {
      if (std::holds_alternative<agent::stream::run_event::Done>(*event)) {
        figures.done = true;
        closing = std::move(event);
      } else if (auto* error = std::get_if<agent::stream::run_event::Error>(&*event)) {
        std::fprintf(stderr, "run failed: %s\n", error->message.c_str());
      }
    }
  }
  figures.peak = status_bytes("VmHWM");
  // The heap is trimmed on the pool: what the run asked for counts, once done.
  if (!runtime::wait_for_heap_trims(std::chrono::seconds(10))) std::fprintf(stderr, "the heap trims did not end\n");
  figures.after = status_bytes("VmRSS");
  co_return figures;
}

struct Bench {
  Peers peers;
  manager::WorkspaceManagerClient client;
  std::shared_ptr<http::Client> model_http;
  std::filesystem::path root;
  int failed = 0;

  llm::AgentSpec spec(std::vector<llm::ToolPtr> tools, uint64_t turns) const {
    llm::AgentSpec spec;
    spec.model =
        llm::chat_model(llm::OpenAiClient{std::string("sk-bench"), peers.model_url, model_http}, "bench-model");
    spec.tools = std::move(tools);
    spec.hooks.push_back(std::make_shared<agent::turn_recovery::TurnRecoveryHook>());
    spec.settings.turn_limit = turns;
    return spec;
  }

  void report(const char* name, int run, size_t input, uint64_t before, const RunFigures& f, double goal) {
    const double ratio = static_cast<double>(f.peak > before ? f.peak - before : 0) / static_cast<double>(input);
    std::printf(
        "  %-8s run %d: input %6.1f MiB  before %6.1f  peak %6.1f (+%.2fx, goal <= %.0fx: %s)  after %6.1f MiB%s\n",
        name, run, mb(input), mb(before), mb(f.peak), ratio, goal, ratio <= goal ? "met" : "NOT met", mb(f.after),
        f.done ? "" : "  (run NOT done)");
    if (!f.done) ++failed;
  }

  void trimmed(const char* name) {
    const uint64_t kept = status_bytes("VmRSS");
    ::malloc_trim(0);
    std::printf("  %-8s after the case %.1f MiB; a malloc_trim(0) now would leave %.1f MiB\n", name, mb(kept),
                mb(status_bytes("VmRSS")));
  }

  runtime::Task<void> mcp_case() {
    mcp::RemoteLaunch launch;
    launch.server = "big";
    launch.url = peers.mcp_url;
    launch.timeout = std::chrono::minutes(5);
    auto connected = co_await mcp::RemoteMcpTransport::connect(std::move(launch));
    if (!connected) {
      std::fprintf(stderr, "mcp connect: %s\n", connected.error().to_string().c_str());
      ++failed;
      co_return;
    }
    auto transport = std::make_shared<const mcp::McpToolTransport>(std::move(connected->transport));
    const uint64_t before = status_bytes("VmRSS");
    for (int run = 1; run <= kMcpRuns; ++run) {
      proto::Action action;
      action.set_provider("mcp_big");
      action.set_name("big");
      agent::tools::integrations::ActionCatalog catalog;
      catalog["mcp_big"].push_back(action);
      agent::tools::integrations::RunToolContext context{
          agent::tools::CardRun{client, agent::tools::RunIds{"s", "m", "u"}, nullptr},
          {},
          std::make_shared<const agent::tools::integrations::ActionCatalog>(std::move(catalog)),
          {},
          {}};
      context.mcp["mcp_big"] =
          agent::tools::integrations::mcp_call(transport, agent::tool_media::media_port().content_to_text);
      agent::tools::ToolGate gate;
      std::vector<llm::ToolPtr> tools{
          agent::tools::gated(std::make_shared<agent::tools::integrations::RunTool>(std::move(context)), gate)};
      const RunFigures f = co_await one_run(spec(std::move(tools), 4), "call the big tool");
      report("mcp", run, kMcpAnswerBytes, before, f, 3);
    }
    trimmed("mcp");
  }

  runtime::Task<void> args_case() {
    std::ofstream(root / "taken.txt") << "already here\n";
    const uint64_t before = status_bytes("VmRSS");
    agent::tools::ToolGate gate;
    std::vector<llm::ToolPtr> tools{agent::tools::gated(
        std::make_shared<agent::tools::files::WriteTool>(root.string(), agent::tools::ToolState(true)), gate)};
    const RunFigures f = co_await one_run(spec(std::move(tools), kArgumentCalls + 4), "write the files");
    report("args", 1, kArgumentBytes * kArgumentCalls, before, f, 2);
    trimmed("args");
  }

  runtime::Task<void> webfetch_case() {
    const uint64_t before = status_bytes("VmRSS");
    agent::tools::ToolGate gate;
    std::vector<llm::ToolPtr> tools{agent::tools::gated(agent::tools::web::make_webfetch(client, "s"), gate)};
    const RunFigures f = co_await one_run(spec(std::move(tools), 4), "read the page");
    report("webfetch", 1, kPageBytes, before, f, 3);
    trimmed("webfetch");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    int failed = 0;
    for (const char* heap : {"agent", "default"}) {
      std::fflush(stdout);
      const pid_t pid = ::fork();
      if (pid == 0) {
        char* args[] = {argv[0], const_cast<char*>(heap), nullptr};
        ::execv("/proc/self/exe", args);
        std::_Exit(127);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    return failed;
  }
  const std::string heap = argv[1];
  const std::string last = argc > 2 ? argv[2] : "args";
  if (heap == "agent") base::tune_heap();
  // Before any thread exists, so the child may fork cleanly.
  Peers peers = start_peers();

  ::setenv("SECURE", "0", 1);
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(peers.manager_address, "tok", {});
  auto http = llm::litellm_http_client("bench", peers.model_url);
  if (!client || !http) {
    std::fprintf(stderr, "clients could not be made\n");
    return 2;
  }
  char pattern[] = "/tmp/large-inputs-bench-XXXXXX";
  Bench bench{peers, std::move(*client), *http, ::mkdtemp(pattern)};

  std::printf("large inputs, %s heap: peak resident growth over the input, and resident memory after each run\n",
              heap == "agent" ? "the agent's" : "glibc's default");
  runtime::testing::run(
      [&]() -> runtime::Task<void> {
        co_await bench.webfetch_case();
        if (last == "webfetch") co_return;
        co_await bench.mcp_case();
        if (last == "mcp") co_return;
        co_await bench.args_case();
      },
      std::chrono::minutes(20));
  std::printf("published %llu bytes of records\n", static_cast<unsigned long long>(g_published));
  std::filesystem::remove_all(bench.root);
  return bench.failed;
}
