#include "mcp/stdio_transport.h"

#include <signal.h>
#include <sys/wait.h>

#include <asio/write.hpp>

#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "base/utf8.h"
#include "mcp/protocol.h"
#include "runtime/child_process.h"
#include "runtime/mutex.h"
#include "runtime/notify.h"
#include "runtime/timer.h"
#include "sandbox/env.h"
#include "telemetry/log.h"

namespace mcp {
namespace {

const telemetry::Logger log{"agent::tools::mcp::stdio"};

constexpr size_t kReadBuffer = 8192;
// A line buffer that grew past this for one big message is let go after it.
constexpr size_t kKeptLineCapacity = 1u << 20;
constexpr size_t kNonJsonPrefixChars = 80;

// The one answer a request waits for; done without an answer when the
// server's output ended first.
struct Slot {
  std::optional<base::Json> answer;
  bool done = false;
  runtime::Notify ready;
};

struct Pending {
  std::unordered_map<int64_t, std::shared_ptr<Slot>> slots;
  bool closed = false;  // set once, by the reader, before it empties `slots`
};

// The child's standard input: lines are written whole under the mutex, so
// concurrent writers never interleave.
struct Input {
  explicit Input(asio::posix::stream_descriptor p) : pipe(std::move(p)) {}
  runtime::AsyncMutex mutex;
  asio::posix::stream_descriptor pipe;
};

runtime::Task<base::Result<void>> write_line(std::shared_ptr<Input> input, const base::Json& message) {
  std::string line = base::to_compact(message);
  line += '\n';
  auto guard = co_await input->mutex.lock();
  try {
    co_await asio::async_write(input->pipe, asio::buffer(line), asio::use_awaitable);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return base::fail("MCP stdio write failed: " + e.code().message());
  }
  co_return base::Result<void>{};
}

runtime::Task<void> reply(std::shared_ptr<Input> input, base::Json message, std::string server) {
  auto written = co_await write_line(std::move(input), message);
  if (!written) log.warn("MCP stdio reply failed", {{"server", server}, {"error", written.error().display()}});
}

// Dispatches one complete line of the server's output.
void handle_line(std::string_view raw, const std::weak_ptr<Input>& input, Pending& pending, const std::string& server,
                 const runtime::Executor& ex) {
  const std::string valid = base::make_valid_utf8(raw);
  const std::string_view text = base::trim(valid);
  if (text.empty()) return;
  auto parsed = parse_message(text);
  if (!parsed) {
    AGENT_LOG_DEBUG(log, "MCP stdio server sent non-JSON line; ignoring",
                    {{"server", server},
                     {"len", static_cast<uint64_t>(text.size())},
                     {"prefix", std::string(base::prefix_chars(text, kNonJsonPrefixChars))}});
    return;
  }
  base::Json& message = *parsed;
  if (!message.is_object()) return;  // batches and bare values are not ours to read
  if (auto method = message.find("method"); method != message.end() && method->is_string()) {
    auto in = input.lock();
    if (!in) return;  // released meanwhile
    auto id = message.find("id");
    if (id == message.end()) return;  // a notification
    runtime::spawn(ex, reply(std::move(in), server_request_reply(method->get<std::string>(), *id), server));
    return;
  }
  const std::optional<int64_t> id = answer_id(message);
  if (!id) return;
  auto it = pending.slots.find(*id);
  if (it == pending.slots.end()) return;  // late, repeated or never asked for
  std::shared_ptr<Slot> slot = std::move(it->second);
  pending.slots.erase(it);
  slot->answer = std::move(message);
  slot->done = true;
  slot->ready.notify_one();
}

// Reads the server's output line by line until it ends. A line may hold at
// most kMaxMessageBytes bytes with its line feed; a longer one is dropped as
// it streams past, so memory stays bounded whatever the server writes.
runtime::Task<void> read_loop(asio::posix::stream_descriptor out, std::weak_ptr<Input> input,
                              std::shared_ptr<Pending> pending, std::string server) {
  const runtime::Executor ex = co_await asio::this_coro::executor;
  std::string buf(kReadBuffer, '\0');
  std::string line;
  bool discarding = false;
  auto oversized = [&server] {
    log.warn("MCP stdio server sent an oversized line; skipped",
             {{"server", server}, {"max", static_cast<uint64_t>(kMaxMessageBytes)}});
  };
  for (;;) {
    size_t n = 0;
    try {
      n = co_await out.async_read_some(asio::buffer(buf), asio::use_awaitable);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      if (e.code() != asio::error::eof) {
        log.warn("MCP stdio read error", {{"server", server}, {"error", e.code().message()}});
      }
      break;
    }
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      const std::string_view piece = lf == std::string_view::npos ? chunk : chunk.substr(0, lf + 1);
      chunk.remove_prefix(piece.size());
      const bool ends_line = piece.back() == '\n';
      if (discarding) {
        if (ends_line) {
          discarding = false;
          oversized();
        }
        continue;
      }
      const size_t total = line.size() + piece.size();
      if (total > kMaxMessageBytes || (total == kMaxMessageBytes && !ends_line)) {
        line.clear();
        line.shrink_to_fit();
        if (ends_line) {
          oversized();
        } else {
          discarding = true;
        }
        continue;
      }
      line.append(piece);
      if (!ends_line) continue;
      handle_line(line, input, *pending, server, ex);
      line.clear();
      if (line.capacity() > kKeptLineCapacity) line.shrink_to_fit();
    }
  }
  if (discarding) {
    oversized();
  } else if (!line.empty()) {
    handle_line(line, input, *pending, server, ex);
  }
  pending->closed = true;
  auto slots = std::move(pending->slots);
  pending->slots.clear();
  for (auto& [id, slot] : slots) {
    slot->done = true;
    slot->ready.notify_one();
  }
}

runtime::Task<bool> wait_for(std::shared_ptr<Slot> slot) {
  while (!slot->done) co_await slot->ready.wait();
  co_return true;
}

// Ends what SIGTERM did not, once the whole grace has passed: a leader that
// exits at once does not cut short its children's own clean-up. The leader
// is left unreaped meanwhile (a zombie keeps its id, so the group id cannot
// be taken by a stranger) until SIGKILL has gone to the group; then the
// Child's own release kills and reaps.
runtime::Task<void> end_group(runtime::Child child) {
  co_await runtime::sleep_for(kStdioKillGrace);
  child.kill_group(SIGKILL);
}

// The error text of a failed start without the spawner's own prefix.
std::string spawn_reason(const base::Error& error, const std::string& program) {
  std::string text = error.display();
  const std::string prefix = "spawning " + program + ": ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// Removes a request's table entry however the request ends.
struct EntryGuard {
  std::shared_ptr<Pending> pending;
  int64_t id;
  ~EntryGuard() { pending->slots.erase(id); }
};

}  // namespace

struct StdioMcpTransport::State {
  std::string server;
  std::chrono::milliseconds timeout{0};
  runtime::Executor ex;
  std::shared_ptr<Input> input;
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  int64_t next_id = 1;
  pid_t pid = -1;
  std::optional<runtime::Child> child;
  runtime::JoinHandle<void> reader;

  ~State() {
    reader.abort();
    input.reset();  // our end of the child's stdin closes with the last writer
    if (child) {
      ::kill(-pid, SIGTERM);
      runtime::spawn(ex, end_group(std::move(*child)));
    }
  }
};

std::vector<std::pair<std::string, std::string>> stdio_child_env(const std::map<std::string, std::string>& configured) {
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back("PATH", sandbox::env::child_search_path());
  for (std::string_view name : kStdioPassthroughEnv) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) env.emplace_back(key, value);
  }
  for (const auto& [name, value] : configured) {
    bool replaced = false;
    for (auto& entry : env) {
      if (entry.first == name) {
        entry.second = value;
        replaced = true;
      }
    }
    if (!replaced) env.emplace_back(name, value);
  }
  return env;
}

StdioMcpTransport::StdioMcpTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}
StdioMcpTransport::~StdioMcpTransport() = default;

pid_t StdioMcpTransport::pid() const { return state_->pid; }
const std::string& StdioMcpTransport::server() const { return state_->server; }

runtime::Task<base::Result<StdioMcpTransport::Connected>> StdioMcpTransport::connect(StdioLaunch launch) {
  const runtime::Executor ex = co_await asio::this_coro::executor;
  runtime::ChildSpec spec;
  spec.argv.push_back(launch.command);
  spec.argv.insert(spec.argv.end(), launch.args.begin(), launch.args.end());
  spec.env_mode = runtime::ChildSpec::Env::kReplace;
  spec.env = stdio_child_env(launch.env);
  spec.stdin_mode = runtime::ChildSpec::Input::kPipe;
  spec.stdout_mode = runtime::ChildSpec::Output::kPipe;
  spec.stderr_mode = runtime::ChildSpec::Output::kNull;
  // Run outside the jail with the user's rights, but nothing the server
  // starts, detached or deaf to SIGTERM, outlives it or us.
  spec.own_pid_namespace = true;
  auto started = co_await runtime::start_child(ex, std::move(spec));
  if (!started) {
    co_return base::fail("failed to spawn MCP server '" + launch.command +
                         "': " + spawn_reason(started.error(), launch.command));
  }
  runtime::Child child = std::move(*started);
  if (child.stdin_pipe() == nullptr) co_return base::fail("MCP stdio child has no stdin");
  if (child.stdout_pipe() == nullptr) co_return base::fail("MCP stdio child has no stdout");

  auto state = std::make_unique<State>();
  state->server = std::move(launch.server);
  state->timeout = launch.timeout;
  state->ex = ex;
  state->pid = child.pid();
  state->input = std::make_shared<Input>(std::move(*child.stdin_pipe()));
  asio::posix::stream_descriptor out(std::move(*child.stdout_pipe()));
  state->reader = runtime::spawn(ex, read_loop(std::move(out), state->input, state->pending, state->server));
  state->child.emplace(std::move(child));

  auto transport = std::shared_ptr<StdioMcpTransport>(new StdioMcpTransport(std::move(state)));
  auto result = co_await transport->initialize();
  if (!result) co_return std::unexpected(std::move(result.error()));  // releasing the transport ends the child
  co_return Connected{std::move(transport), std::move(*result)};
}

runtime::Task<base::Result<base::Json>> StdioMcpTransport::initialize() {
  auto result = co_await send_request("initialize", initialize_params(kStdioProtocolVersion));
  if (!result) co_return result;
  auto sent = co_await send_notification("notifications/initialized", base::Json::object());
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return result;
}

runtime::Task<base::Result<base::Json>> StdioMcpTransport::send_request(std::string method, base::Json params) {
  State& s = *state_;
  const int64_t id = s.next_id++;
  auto slot = std::make_shared<Slot>();
  s.pending->slots.emplace(id, slot);
  const EntryGuard entry{s.pending, id};
  if (s.pending->closed) co_return base::fail("MCP stdio server closed before responding");
  CO_TRY(co_await write_line(s.input, request_message(id, method, std::move(params))));
  const std::optional<bool> answered = co_await runtime::with_timeout(s.timeout, wait_for(slot));
  if (!answered) co_return base::fail("MCP stdio request '" + method + "' timed out");
  if (!slot->answer) co_return base::fail("MCP stdio server closed before responding");
  co_return answer_result(*slot->answer, "MCP stdio '" + method + "' response missing result");
}

runtime::Task<base::Result<void>> StdioMcpTransport::send_notification(std::string method, base::Json params) {
  co_return co_await write_line(state_->input, notification_message(method, std::move(params)));
}

runtime::Task<base::Result<ToolCallResult>> StdioMcpTransport::call_tool(std::string name, base::Json arguments,
                                                                         ContentRenderer render) {
  auto request = [this](std::string method, base::Json params) {
    return send_request(std::move(method), std::move(params));
  };
  return call_tool_over(std::move(request), std::move(name), std::move(arguments), std::move(render));
}

}  // namespace mcp
