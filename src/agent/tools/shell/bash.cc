#include "agent/tools/shell/bash.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>
#include <asio/buffer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/error.h"
#include "base/nivra_dir.h"
#include "base/utf8.h"
#include "config/env.h"
#include "runtime/blocking.h"
#include "runtime/timer.h"
#include "sandbox/os.h"
#include "sandbox/output.h"
#include "telemetry/log.h"

namespace agent::tools::shell {
namespace fs = std::filesystem;

namespace {

const telemetry::Logger log{"agent::tools::bash"};

// Background logs go to the root's scratch directory. The shell family sits
// beside project_fs, not above it, so it spells the name of
// project_fs/layout.h's kScratch itself.
constexpr std::string_view kScratchDir = "scratch";

constexpr std::string_view kDescription =
    "Execute a bash command in the session working directory. The shell is isolated from the host git/ssh profile "
    "(no ~/.gitconfig, osxkeychain, ssh-agent, or GH_TOKEN). git push/fetch/clone have no credentials \u2014 use the "
    "session commit/push UI and the git_project tool for remotes. Returns stdout and stderr. Times out after 60s by "
    "default (set `timeout` to override; capped at 600s). For a command that keeps running or takes longer (a dev "
    "server, a long build or test run), set `background` to true: the call returns at once with a pid and a log "
    "file, and you read the log to follow it. For throwaway helper scripts or intermediate output that shouldn't "
    "become a project file, run them under `.nivra/scratch/` \u2014 it's excluded from project file sync.";

const RE2& ansi_escape_re() {
  static const RE2 re(R"(\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[ -/]*[0-~])");
  return re;
}

std::string path_text(const fs::path& p) { return base::make_valid_utf8(p.native()); }

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the log is best effort
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A directory `name` below `parent`, made when missing and opened without
// following a link a jailed command may have put there.
base::Result<int> open_subdir(int parent, const char* name) {
  if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) {
    return base::fail(std::strerror(errno));
  }
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(errno == ELOOP || errno == ENOTDIR ? "not a directory" : std::strerror(errno));
  return fd;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A jailed background command leads a process group of its own inside the
// run's namespace (so a later command can stop it); its group dies with the
// task that owns it, like the child's own.
struct GroupKill {
  pid_t pgid;
  ~GroupKill() {
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
};

runtime::Task<void> watchdog(runtime::Child& child, pid_t command_group, std::chrono::seconds limit) {
  co_await runtime::sleep_for(limit);
  const auto ex = co_await asio::this_coro::executor;
  sandbox::output::kill_process_group(command_group, ex);
  sandbox::output::kill_process_group(child.pid(), ex);
  co_await child.wait();
}

// Owns the background command: both drains and the watchdog run as its
// children, so the pipes outlive the reads. Aborted with the loop, it drops
// the child, which kills the group.
runtime::Task<void> run_in_background(runtime::Child child, std::shared_ptr<bash::BackgroundLog> log_file,
                                      pid_t command_group, std::chrono::seconds limit) {
  GroupKill group{command_group};
  co_await runtime::all_of(bash::drain_to_log(child.stdout_pipe(), *log_file),
                           bash::drain_to_log(child.stderr_pipe(), *log_file), watchdog(child, command_group, limit));
}

// "NIVRA_PII_" and decimal digits: the only names the reveal hook makes.
bool is_pii_variable(std::string_view name) {
  constexpr std::string_view kPrefix = "NIVRA_PII_";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
  return name.substr(kPrefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

// After the sandbox's own list, which has none of these names.
void add_pii_env(runtime::ChildSpec& spec, const std::vector<std::pair<std::string, std::string>>& pii_env) {
  for (const auto& pair : pii_env) {
    if (pair.second.find('\0') == std::string::npos) spec.env.push_back(pair);
  }
}

// What the pool's half of a start gives back: the child, and for a jailed
// background command which process it is.
struct Started {
  base::Result<runtime::Child> child;
  std::optional<sandbox::os::JailedPid> jailed;
};

// The sandbox's preparation and the spawn, on the blocking pool: the first
// jailed command of a run starts the run's namespace, and no command's exec
// should hold the loop. The child's pipes belong to `ex`.
runtime::Task<Started> start_command(runtime::Executor ex, sandbox::Sandbox sandbox, runtime::ChildSpec spec,
                                     std::vector<std::pair<std::string, std::string>> pii_env, std::string cwd,
                                     bool background) {
  auto start = [ex, sandbox = std::move(sandbox), spec = std::move(spec), pii_env = std::move(pii_env),
                cwd = std::move(cwd), background]() mutable {
    Started started{base::fail("not started"), std::nullopt};
    std::optional<base::UniqueFd> report;
    if (background) {
      report = sandbox.apply_background(spec);
    } else {
      sandbox.apply(spec, {});
    }
    add_pii_env(spec, pii_env);
    spec.cwd = std::move(cwd);
    spec.stdin_mode = runtime::ChildSpec::Input::kNull;
    spec.stdout_mode = runtime::ChildSpec::Output::kPipe;
    spec.stderr_mode = runtime::ChildSpec::Output::kPipe;
    started.child = runtime::spawn_child(ex, spec);
    // Our copy of bwrap's end of the report pipe goes first, so a bwrap that
    // fails before reporting ends the read.
    spec = runtime::ChildSpec();
    if (started.child && report) {
      auto jailed = sandbox::os::read_jailed_pid(*report);
      if (jailed) {
        started.jailed = *jailed;
      } else {
        log.warn("bash: the background command's jailed pid is unknown", {{"error", jailed.error().to_string()}});
      }
    }
    return started;
  };
  co_return co_await runtime::on_blocking_pool(std::move(start));
}

// Only the reveal hook sets nivra_pii_env; the model is not told of it.
void take_pii_env(const base::Json& env, BashArgs& args) {
  if (!env.is_object()) return;
  for (const auto& [name, value] : env.items()) {
    if (is_pii_variable(name) && value.is_string()) args.pii_env.emplace_back(name, value.get<std::string>());
  }
}

}  // namespace

BashTool::BashTool(sandbox::Sandbox sandbox, fs::path root) : sandbox_(std::move(sandbox)), root_(std::move(root)) {}

const Fields<BashArgs>& BashArgs::fields() {
  static const Fields<BashArgs> table =
      Fields<BashArgs>()
          .field("command", &BashArgs::command, "Bash command to execute")
          .field("timeout", &BashArgs::timeout,
                 "Timeout in seconds (optional, default 60, max 600). With background=true: how long the command "
                 "may run before it is stopped (default and max 3600).")
          .field("background", &BashArgs::background,
                 "Start the command and return at once. Output goes to a log file named in the result.")
          .unlisted("nivra_pii_env", &take_pii_env);
  return table;
}

std::string_view BashTool::description() const { return kDescription; }

runtime::Task<ToolResult> BashTool::call(BashArgs args, llm::ToolCallContext /*context*/) {
  runtime::ChildSpec spec;
  spec.argv = {sandbox_.shell, "-c", args.command};
  const std::chrono::seconds timeout = bash::foreground_timeout(args.timeout, config::env::bash_default_timeout());
  if (args.background) {
    co_return co_await start_in_background(std::move(spec), args.timeout, std::move(args.pii_env));
  }

  const auto ex = co_await asio::this_coro::executor;
  Started started =
      co_await start_command(ex, sandbox_, std::move(spec), std::move(args.pii_env), root_.string(), false);
  auto& child = started.child;
  if (!child) {
    const std::string error = child.error().to_string();
    log.warn("bash: failed to start the shell", {{"error", error}, {"cwd", path_text(root_)}});
    co_return std::unexpected(ToolError::msg("bash: could not start the shell in " + path_text(root_) + ": " + error));
  }
  auto wait = sandbox::output::wait_with_bounded_output(std::move(*child));
  auto waited = co_await runtime::with_timeout(timeout, std::move(wait));
  if (!waited) {
    co_return std::unexpected(
        ToolError::msg("Command timed out after " + std::to_string(timeout.count()) + " seconds"));
  }
  if (!*waited) {
    co_return std::unexpected(ToolError::msg("bash: reading command output failed: " + waited->error().to_string()));
  }
  const sandbox::output::BoundedOutput& out = **waited;
  std::string text = base::make_valid_utf8(out.stdout_bytes);
  if (!out.stderr_bytes.empty()) {
    if (!text.empty()) text += '\n';
    text += base::make_valid_utf8(out.stderr_bytes);
  }
  text = bash::cut_middle(bash::strip_ansi(text), bash::kKeptHead, bash::kKeptTail);
  if (auto note = bash::exit_note(out.status)) {
    text += '\n';
    text += *note;
  }
  co_return text;
}

runtime::Task<ToolResult> BashTool::start_in_background(runtime::ChildSpec command, std::optional<uint64_t> timeout,
                                                        std::vector<std::pair<std::string, std::string>> pii_env) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t ms =
      since_epoch.count() < 0
          ? 0
          : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  auto created = bash::create_background_log(root_, ms);
  if (!created) {
    co_return std::unexpected(ToolError::msg("bash: could not create .nivra/scratch/bg-" + std::to_string(ms) +
                                             ".log: " + created.error().to_string()));
  }
  auto log_file = std::make_shared<bash::BackgroundLog>(created->first);
  const std::string& log_path = created->second;

  const auto ex = co_await asio::this_coro::executor;
  Started started = co_await start_command(ex, sandbox_, std::move(command), std::move(pii_env), root_.string(), true);
  auto& child = started.child;
  if (!child) {
    const std::string error = child.error().to_string();
    log.warn("bash: failed to start the shell", {{"error", error}, {"cwd", path_text(root_)}});
    co_return std::unexpected(ToolError::msg("bash: could not start the shell in " + path_text(root_) + ": " + error));
  }
  // Jailed, the command is known by its id inside the run's namespace, where
  // the model's later commands run; unjailed, by its own.
  const std::string pid = std::to_string(started.jailed ? started.jailed->in_jail : child->pid());
  const pid_t command_group = started.jailed ? started.jailed->host : 0;
  const std::chrono::seconds limit = bash::background_limit(timeout);
  runtime::spawn(ex, run_in_background(std::move(*child), std::move(log_file), command_group, limit));
  co_return "Started in the background (pid " + pid + "). Output goes to " + log_path + ": check it with `tail -n 50 " +
      log_path + "`. It is stopped after " + std::to_string(limit.count()) +
      " seconds; stop it sooner with `kill -- -" + pid + "`.";
}

namespace bash {

std::chrono::seconds foreground_timeout(std::optional<uint64_t> arg, std::chrono::nanoseconds fallback) {
  if (arg && *arg != 0) {
    return std::chrono::seconds(std::min<uint64_t>(*arg, kMaxForegroundTimeout.count()));
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(fallback);
  return std::clamp(secs, std::chrono::seconds(1), kMaxForegroundTimeout);
}

std::chrono::seconds background_limit(std::optional<uint64_t> arg) {
  if (arg && *arg >= 1 && *arg < static_cast<uint64_t>(kBackgroundLimit.count())) return std::chrono::seconds(*arg);
  return kBackgroundLimit;
}

std::string cut_middle(std::string_view text, std::size_t head, std::size_t tail) {
  if (head + tail >= text.size()) return std::string(text);
  std::size_t head_end = head;
  while (head_end > 0 && (static_cast<unsigned char>(text[head_end]) & 0xC0) == 0x80) --head_end;
  std::size_t tail_start = text.size() - tail;
  while (tail_start < text.size() && (static_cast<unsigned char>(text[tail_start]) & 0xC0) == 0x80) ++tail_start;
  std::string out(text.substr(0, head_end));
  out += "\n\u2026[" + std::to_string(tail_start - head_end) + " bytes of output cut]\u2026\n";
  out += text.substr(tail_start);
  return out;
}

std::optional<std::string> exit_note(const runtime::ExitStatus& status) {
  if (status.signal != 0) {
    std::string name;
    switch (status.signal) {
      case 2: name = " (SIGINT)"; break;
      case 6: name = " (SIGABRT)"; break;
      case 9: name = " (SIGKILL)"; break;
      case 11: name = " (SIGSEGV)"; break;
      case 15: name = " (SIGTERM)"; break;
      default: break;
    }
    return "Killed by signal " + std::to_string(status.signal) + name;
  }
  if (status.code == 0) return std::nullopt;
  return "Exit code: " + std::to_string(status.code);
}

std::string strip_ansi(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, ansi_escape_re(), "");
  return out;
}

BackgroundLog::~BackgroundLog() {
  if (fd >= 0) ::close(fd);
}

runtime::Task<void> drain_to_log(asio::posix::stream_descriptor* stream, BackgroundLog& log_file) {
  if (stream == nullptr) co_return;
  std::string chunk(kLogReadSize, '\0');
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await stream->async_read_some(asio::buffer(chunk), asio::use_awaitable);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      break;  // the end of the stream, or it failed: either way nothing more comes
    }
    const uint64_t before = log_file.produced;
    log_file.produced += n;
    // Written without suspending, so the two streams' chunks never interleave.
    const uint64_t cap = log_file.cap;
    const std::size_t take = before >= cap ? 0 : static_cast<std::size_t>(std::min<uint64_t>(n, cap - before));
    write_all(log_file.fd, chunk.data(), take);
    // The first byte past the cap earns the marker, also when the cap fell
    // exactly between two reads.
    if (take < n && !log_file.capped) {
      log_file.capped = true;
      write_all(log_file.fd, kLogCapMarker.data(), kLogCapMarker.size());
    }
  }
}

base::Result<std::pair<int, std::string>> create_background_log(const fs::path& root, uint64_t ms) {
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return base::fail(std::strerror(errno));
  FdCloser root_closer{root_fd};
  const std::string nivra_name(base::kNivraDir);
  const std::string scratch_name(kScratchDir);
  const std::string scratch_text = nivra_name + "/" + scratch_name + "/";
  TRY_ASSIGN(const int nivra, open_subdir(root_fd, nivra_name.c_str()), nivra_name);
  FdCloser nivra_closer{nivra};
  TRY_ASSIGN(const int scratch, open_subdir(nivra, scratch_name.c_str()), scratch_text);
  FdCloser scratch_closer{scratch};
  // Two calls in the same millisecond, or a name planted in advance, get the
  // next free name rather than sharing or following a file.
  for (int n = 0; n < 1000; ++n) {
    const std::string name = "bg-" + std::to_string(ms) + (n == 0 ? std::string() : "-" + std::to_string(n)) + ".log";
    const int fd = ::openat(scratch, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return std::make_pair(fd, scratch_text + name);
    if (errno != EEXIST) return base::fail(std::strerror(errno));
  }
  return base::fail("no free log name");
}

}  // namespace bash

}  // namespace agent::tools::shell
