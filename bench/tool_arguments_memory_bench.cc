// Peak resident memory of a run whose model sends eight `write` calls of
// 10 MiB each, every one refused (the file exists), measured against the
// argument bytes the run holds: 8 x 10 MiB. The reference is that byte count,
// taken in the same run; the goal is a peak of at most twice it.
//
// The run task drives the agent loop with the gated write tool and the
// turn-recovery hook, hands every event to a consumer and publishes records
// to a sink that counts bytes; the run's closing event (with the transcript)
// is kept, as the runner keeps it. The model comes two ways:
//   assembler  in process: real chat-completions chunks (64 KiB of argument
//              text each, made as they are sent) fed to the stream assembler;
//   wire       the chat-completions client over HTTP to the scripted model
//              server, which runs in a child process so that its copies of
//              the replies and the recorded requests do not count; this adds
//              the request bodies and the server-sent-event reader.
//
// The heap runs with the agent's policy (base::tune_heap).
// Plain program: `tool_arguments_memory_bench [assembler|wire [calls [MiB]]]`.
// Without a mode it runs each mode in a process of its own (the peak,
// VmHWM, only grows) and prints both.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/stream/run_task.h"
#include "agent/tools/files/write.h"
#include "agent/tools/frame/gate.h"
#include "agent/tools/frame/tool_state.h"
#include "agent/turn_recovery/turn_recovery.h"
#include "base/heap.h"
#include "bench/proc_memory.h"
#include "llm/chat_model.h"
#include "llm/completion_model.h"
#include "llm/litellm.h"
#include "llm/stream_assembler.h"
#include "runtime/testing.h"
#include "tests/support/scripted_model_server.h"

namespace {

constexpr size_t kPieceBytes = 64 * 1024;

using bench::status_bytes;

// The argument text of a call: {"path": "taken.txt", "content": "..."} with
// `content_bytes` of prose (and \n escapes) in the content, produced byte by
// byte so no copy of it exists outside the run.
class ArgumentText {
 public:
  explicit ArgumentText(size_t content_bytes)
      : head_(R"({"path": "taken.txt", "content": ")"), tail_(R"("})"), content_(content_bytes) {}

  size_t size() const { return head_.size() + content_ + tail_.size(); }

  char at(size_t i) const {
    if (i < head_.size()) return head_[i];
    i -= head_.size();
    if (i >= content_) return tail_[i - content_];
    static constexpr std::string_view kProse = "lorem ipsum dolor sit amet, consectetur adipiscing elit \\n";
    return kProse[i % kProse.size()];
  }

 private:
  std::string head_;
  std::string tail_;
  size_t content_;
};

// The chunk payloads of one reply, one at a time: turn k <= calls is one
// write call (its arguments in pieces), the turn after it the answer.
class ReplyPayloads {
 public:
  ReplyPayloads(int turn, int calls, size_t content_bytes) : turn_(turn), calls_(calls), args_(content_bytes) {}

  // The next payload, or nothing after "[DONE]".
  std::optional<std::string> next() {
    switch (stage_) {
      case Stage::Open:
        if (turn_ > calls_) {
          stage_ = Stage::Done;
          return std::string(
              R"({"choices":[{"index":0,"delta":{"content":"All writes were refused."},"finish_reason":"stop"}]})");
        }
        stage_ = Stage::Arguments;
        return R"({"choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_)" +
               std::to_string(turn_) + R"(","type":"function","function":{"name":"write","arguments":""}}]}}]})";
      case Stage::Arguments: {
        if (sent_ == args_.size()) {
          stage_ = Stage::Done;
          return std::string(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
        }
        std::string chunk = R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":")";
        for (const size_t end = std::min(args_.size(), sent_ + kPieceBytes); sent_ < end; ++sent_) {
          const char c = args_.at(sent_);
          if (c == '"' || c == '\\') chunk.push_back('\\');
          chunk.push_back(c);
        }
        chunk += R"("}}]}}]})";
        return chunk;
      }
      case Stage::Done: stage_ = Stage::Ended; return std::string("[DONE]");
      case Stage::Ended: break;
    }
    return std::nullopt;
  }

 private:
  enum class Stage { Open, Arguments, Done, Ended };
  int turn_;
  int calls_;
  ArgumentText args_;
  Stage stage_ = Stage::Open;
  size_t sent_ = 0;
};

class AssemblerStream final : public llm::CompletionStream {
 public:
  AssemblerStream(int turn, int calls, size_t content_bytes) : payloads_(turn, calls, content_bytes) {}

  runtime::Task<std::optional<llm::StreamItem>> next() override {
    while (items_.empty()) {
      std::optional<std::string> payload = payloads_.next();
      if (!payload) co_return std::nullopt;
      std::vector<llm::StreamItem> out;
      assembler_.feed(*payload, out);
      for (auto& item : out) items_.push_back(std::move(item));
    }
    llm::StreamItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  ReplyPayloads payloads_;
  llm::StreamAssembler assembler_;
  std::deque<llm::StreamItem> items_;
};

class AssemblerModel final : public llm::CompletionModel {
 public:
  AssemblerModel(int calls, size_t content_bytes) : calls_(calls), content_bytes_(content_bytes) {}
  std::unique_ptr<llm::CompletionStream> stream(llm::CompletionRequest request) override {
    return stream_borrowed(request);
  }
  std::unique_ptr<llm::CompletionStream> stream_borrowed(const llm::CompletionRequest&) override {
    return std::make_unique<AssemblerStream>(++turn_, calls_, content_bytes_);
  }

 private:
  int calls_;
  size_t content_bytes_;
  int turn_ = 0;
};

// Runs the scripted model server in a child process with every reply queued;
// returns its base URL. The child ends when `lifeline` closes (our exit).
std::string serve_model_in_child(int calls, size_t content_bytes) {
  int url_pipe[2];
  int lifeline[2];
  if (::pipe(url_pipe) != 0 || ::pipe(lifeline) != 0) std::abort();
  if (::fork() == 0) {
    ::close(url_pipe[0]);
    ::close(lifeline[1]);
    test_support::ScriptedModelServer server;
    for (int turn = 1; turn <= calls + 1; ++turn) {
      test_support::ModelReply reply = test_support::ModelReply::stream();
      ReplyPayloads payloads(turn, calls, content_bytes);
      while (std::optional<std::string> payload = payloads.next()) reply.send("data: " + *payload + "\n\n");
      server.push(std::move(reply));
    }
    const std::string url = server.base_url() + "\n";
    if (::write(url_pipe[1], url.data(), url.size()) != static_cast<ssize_t>(url.size())) std::_Exit(1);
    char byte;
    while (::read(lifeline[0], &byte, 1) > 0) {
    }
    std::_Exit(0);
  }
  ::close(url_pipe[1]);
  ::close(lifeline[0]);  // lifeline[1] stays open until we exit
  std::string url;
  char c;
  while (::read(url_pipe[0], &c, 1) == 1 && c != '\n') url.push_back(c);
  ::close(url_pipe[0]);
  return url;
}

uint64_t g_published = 0;

runtime::Task<base::Result<void>> publish_counted(std::string event) {
  g_published += event.size();
  co_return base::Result<void>{};
}

int measure(const std::string& mode, int calls, size_t mib) {
  base::tune_heap();  // as the agent process does at start
  const size_t content_bytes = mib * 1024 * 1024;
  // Before any thread exists, so the child may fork cleanly.
  const std::string url = mode == "wire" ? serve_model_in_child(calls, content_bytes) : std::string();

  char pattern[] = "/tmp/tool-args-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  std::ofstream(root / "taken.txt") << "already here\n";
  const uint64_t argument_bytes = ArgumentText(content_bytes).size() * static_cast<uint64_t>(calls);

  llm::AgentSpec spec;
  if (mode == "wire") {
    auto http = llm::litellm_http_client("bench", url);
    if (!http) {
      std::fprintf(stderr, "http client: %s\n", http.error().to_string().c_str());
      return 2;
    }
    spec.model = llm::chat_model(llm::OpenAiClient{std::string("sk-bench"), url, *http}, "bench-model");
  } else {
    spec.model = std::make_shared<AssemblerModel>(calls, content_bytes);
  }
  agent::tools::ToolGate gate;
  spec.tools.push_back(agent::tools::gated(
      std::make_shared<agent::tools::files::WriteTool>(root.string(), agent::tools::ToolState(true)), gate));
  spec.hooks.push_back(std::make_shared<agent::turn_recovery::TurnRecoveryHook>());
  spec.settings.turn_limit = static_cast<uint64_t>(calls) + 4;

  const uint64_t rss_before = status_bytes("VmRSS");
  uint64_t events = 0;
  bool done = false;
  std::optional<agent::stream::RunEvent> closing;
  runtime::testing::run(
      [&]() -> runtime::Task<void> {
        const runtime::Executor ex = co_await asio::this_coro::executor;
        agent::stream::StreamOptions options;
        options.idle_budget = std::chrono::seconds(1800);
        options.tool_budget = std::chrono::seconds(1800);
        options.report_rejection = [](std::string_view, std::optional<uint64_t>) {};
        agent::stream::AgentStream stream =
            agent::stream::spawn_stream(ex, std::move(spec), llm::user_text("write the files"), {}, "s", "m", "u",
                                        std::nullopt, agent::stream::PublishFn(publish_counted), options);
        while (std::optional<agent::stream::RunEvent> event = co_await stream.events.recv()) {
          ++events;
          if (std::holds_alternative<agent::stream::run_event::Done>(*event)) {
            done = true;
            closing = std::move(event);
          } else if (auto* error = std::get_if<agent::stream::run_event::Error>(&*event)) {
            std::fprintf(stderr, "run failed: %s\n", error->message.c_str());
          }
        }
      },
      std::chrono::minutes(10));
  const uint64_t peak = status_bytes("VmHWM");
  std::filesystem::remove_all(root);

  const double mb = 1024.0 * 1024.0;
  std::printf("[%s] %d calls x %zu MiB; run %s; %llu events; %llu published bytes\n", mode.c_str(), calls, mib,
              done ? "done" : "NOT done", static_cast<unsigned long long>(events),
              static_cast<unsigned long long>(g_published));
  std::printf("[%s] argument bytes %.1f MiB; RSS before the run %.1f MiB; peak RSS %.1f MiB\n", mode.c_str(),
              argument_bytes / mb, rss_before / mb, peak / mb);
  std::printf("[%s] peak RSS / argument bytes = %.2f; (peak - before) / argument bytes = %.2f\n", mode.c_str(),
              static_cast<double>(peak) / static_cast<double>(argument_bytes),
              static_cast<double>(peak - rss_before) / static_cast<double>(argument_bytes));
  std::fflush(stdout);
  return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const int calls = argc > 2 ? std::atoi(argv[2]) : 8;
    const size_t mib = argc > 3 ? static_cast<size_t>(std::atoi(argv[3])) : 10;
    return measure(argv[1], calls, mib);
  }
  int failed = 0;
  for (const char* mode : {"assembler", "wire"}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      char* args[] = {argv[0], const_cast<char*>(mode), nullptr};
      ::execv("/proc/self/exe", args);
      std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed;
}
