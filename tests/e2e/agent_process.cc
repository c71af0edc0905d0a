/*
 * Runs an agent as a child process over three pipes and turns its output into lines a test can
 * wait for and inspect. start() spawns the child and hands the output pipes to two reader threads,
 * which append to buffers guarded by mu_. The stdout reader signals changed_, which wakes
 * wait_for_line. wait_exit reaps the child and then joins the readers, so once it returns a status
 * the collected output is complete. The parsing functions at the end serve the log waits, the
 * counts and the process-wide tally of tracker starts.
 */
#include "tests/e2e/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tracker/sentry_test_server.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Close-on-exec keeps these descriptors out of spawned children, where a stray write end would
// hold off end of file. The copies dup2 makes in start() do not carry the flag, so the child keeps
// just those.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

// Later assignments win, so `extra` can replace any default: RUST_LOG=debug there overrides info.
// Inherited names that are unset here are left out rather than passed empty.
std::vector<std::string> child_environment(const AgentProcess::Env& extra, const std::filesystem::path& cwd) {
  AgentProcess::Env env;
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  env["HOME"] = cwd.string();
  env["NO_COLOR"] = "1";
  env["RUST_LOG"] = "info";
  if (tracking_requested()) {
    env["SENTRY_ENVIRONMENT"] = "production";
    env["AGENT_SENTRY_DSN"] = tracking_server()->dsn();
    // Every run's transaction is sent, so its spans are built and delivered too.
    env["SENTRY_TRACES_SAMPLE_RATE"] = "1";
  }
  for (const auto& [name, value] : extra) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// How the children's trackers started, from their start-up lines.
std::atomic<size_t> trackers_on{0};
// Atomic because each AgentProcess adds to these counts from its own reader thread.
std::atomic<size_t> trackers_off{0};

void note_tracker_start(const std::string& line) {
  if (is_log_with_message(line, "sentry initialized")) ++trackers_on;
  // Both texts are needed: after "sentry disabled" the second has a colon, which
  // is_log_with_message does not accept as the end of a message.
  if (is_log_with_message(line, "sentry disabled") ||
      is_log_with_message(line, "sentry disabled: AGENT_SENTRY_DSN is not a valid DSN")) {
    ++trackers_off;
  }
}

}  // namespace

bool tracking_requested() {
  const char* value = std::getenv("E2E_TRACKING");
  return value != nullptr && *value != '\0';
}

tracker::testing::SentryTestServer* tracking_server() {
  if (!tracking_requested()) return nullptr;
  static tracker::testing::SentryTestServer server;
  return &server;
}

// The counts are loaded one after the other, so a child starting meanwhile may show in just one of
// them.
TrackerStarts tracker_starts() { return {trackers_on.load(), trackers_off.load()}; }

AgentProcess::AgentProcess(const Env& env, const std::filesystem::path& cwd)
    : AgentProcess(env, cwd, AGENT_EXECUTABLE) {}

AgentProcess::AgentProcess(const Env& env, const std::filesystem::path& cwd, const std::string& executable) {
  start(env, cwd, executable, {});
}

AgentProcess::AgentProcess(const Env& env, const std::filesystem::path& cwd, const std::set<int>& closed) {
  start(env, cwd, AGENT_EXECUTABLE, closed);
}

void AgentProcess::start(const Env& env, const std::filesystem::path& cwd, const std::string& executable,
                         const std::set<int>& closed) {
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  const std::vector<std::string> env_strings = child_environment(env, cwd);
  std::vector<char*> envp;
  // The pointers refer into env_strings, which must stay unchanged until posix_spawn returns.
  for (const std::string& s : env_strings) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  const std::string exe = executable;
  const std::string dir = cwd.string();

  // posix_spawn (vfork and exec) rather than fork: the test process runs the
  // fake manager's gRPC threads, whose fork handlers must not run here.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A pipe's end the child does not get is closed with the others below:
  // the parent's end then sees the end at once (or EPIPE).
  const int child_ends[] = {in[0], out[1], err[1]};
  // The descriptor number doubles as the index into child_ends: 1 picks out[1].
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (closed.contains(fd)) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_adddup2(&actions, child_ends[fd], fd);
    }
  }
  // The directory changes before the exec, so a relative executable path is resolved against
  // `cwd`.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  const int spawned = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself, so the message uses `spawned` and not errno.
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("spawning " + exe + ": " + std::strerror(spawned));
  }
  // A descriptor for the child lets wait_exit poll with a time limit, which waitpid does not
  // offer.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
  stdin_fd_ = in[1];
  if (closed.contains(STDIN_FILENO)) close_stdin();
  // The readers start after the spawn and pidfd checks, since unwinding past a joinable
  // std::thread would terminate the process. Each thread owns its descriptor and closes it.
  stdout_reader_ = std::thread([this, fd = out[0]] { read_stdout(fd); });
  stderr_reader_ = std::thread([this, fd = err[0]] { read_stderr(fd); });
}

AgentProcess::~AgentProcess() {
  // A set status means the child was reaped and its pid may belong to another process, so it must
  // not be signalled.
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(30));
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  close_stdin();
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

// A pipe may take part of the data: if 60 of 100 bytes go through, the next call starts at offset
// 60. Blocks while the pipe is full.
void AgentProcess::write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("writing to the agent's stdin failed");
    done += static_cast<size_t>(n);
  }
}

void AgentProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // The reset makes a second call harmless; the destructor calls this again, when the number could
  // already name another file.
  stdin_fd_ = -1;
}

void AgentProcess::read_stdout(int fd) {
  // Holds the unfinished line between reads: "ab\ncd" then "e\n" gives "ab" and "cde".
  std::string partial;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    // Taken after read() returns, so a silent child does not block callers that want the lines.
    std::lock_guard lock(mu_);
    while ((nl = partial.find('\n')) != std::string::npos) {
      // Counted before the line is stored, so a test that has seen the line also sees it in
      // tracker_starts().
      note_tracker_start(partial.substr(0, nl));
      stdout_lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  if (!partial.empty()) stdout_lines_.push_back(partial);
  // Set under the same lock as the last line, so a waiter scans that line before it gives up.
  stdout_closed_ = true;
  changed_.notify_all();
}

// Nothing waits on stderr, so there is no notification. Reading on keeps the child from blocking
// on a full pipe.
void AgentProcess::read_stderr(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    stderr_.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

// `match` runs with mu_ held, so it must not call stdout_lines() or count_log(). Lines already
// present are checked even with a zero bound.
std::optional<std::string> AgentProcess::wait_for_line(const std::function<bool(const std::string&)>& match,
                                                       std::chrono::milliseconds bound, size_t from) const {
  const auto deadline = Clock::now() + bound;
  std::unique_lock lock(mu_);
  size_t next = from;
  for (;;) {
    for (; next < stdout_lines_.size(); ++next) {
      if (match(stdout_lines_[next])) return stdout_lines_[next];
    }
    if (stdout_closed_) return std::nullopt;
    // On a time-out with new lines stored, the loop scans them once more before giving up.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next >= stdout_lines_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> AgentProcess::wait_for_log(std::string_view message, std::chrono::milliseconds bound,
                                                      size_t from) const {
  return wait_for_line([message](const std::string& line) { return is_log_with_message(line, message); }, bound, from);
}

// The bound covers the wait for the child's end, not the joins after it. exit_status_ is not
// guarded by mu_, so call this from one thread.
std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds bound) {
  if (exit_status_) return exit_status_;
  // The pidfd turns readable when the child ends.
  pollfd ready{.fd = pidfd_, .events = POLLIN, .revents = 0};
  const auto deadline = Clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // Rounding up keeps poll from returning before the deadline, and the floor of 0 matters
    // because a negative timeout would wait forever.
    const int n = ::poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    break;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 gives 3; death by SIGKILL gives -9.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  // The readers see end of output once the child is gone.
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  return exit_status_;
}

std::vector<std::string> AgentProcess::stdout_lines() const {
  std::lock_guard lock(mu_);
  return stdout_lines_;
}

std::string AgentProcess::stderr_text() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

size_t AgentProcess::count_log(std::string_view message) const {
  size_t n = 0;
  for (const std::string& line : stdout_lines()) n += is_log_with_message(line, message) ? 1 : 0;
  return n;
}

std::optional<LogLine> parse_log_line(const std::string& line) {
  // "2026-01-02T03:04:05.123456Z  INFO span{a=1}: agent::x: message k=v"
  if (line.empty() || line[0] == '{') return std::nullopt;
  // For "2026Z  INFO agent::x: ready", time_end is 5, pos skips the padding to 7 and level_end is
  // 11, leaving "INFO" and "agent::x: ready".
  const size_t time_end = line.find(' ');
  if (time_end == std::string::npos || time_end == 0 || line[time_end - 1] != 'Z') return std::nullopt;
  const size_t pos = line.find_first_not_of(' ', time_end);
  if (pos == std::string::npos) return std::nullopt;
  const size_t level_end = line.find(' ', pos);
  if (level_end == std::string::npos) return std::nullopt;
  LogLine out;
  out.level = line.substr(pos, level_end - pos);
  out.rest = line.substr(level_end + 1);
  return out;
}

bool is_log_with_message(const std::string& line, std::string_view message) {
  auto parsed = parse_log_line(line);
  if (!parsed) return false;
  // The message follows the target's ": " and ends the line or meets the
  // first field.
  const std::string needle = ": " + std::string(message);
  // With "ready", the rest "agent::x: ready port=1" matches at 8 and ends at 15, a space.
  // "readying" fails there, and the search goes on.
  for (size_t at = parsed->rest.find(needle); at != std::string::npos; at = parsed->rest.find(needle, at + 1)) {
    const size_t end = at + needle.size();
    if (end == parsed->rest.size() || parsed->rest[end] == ' ') return true;
  }
  return false;
}

std::optional<std::string> log_field(const std::string& line, std::string_view name) {
  // The leading space keeps "id" from matching inside "run_id=". The first match wins.
  const std::string key = " " + std::string(name) + "=";
  const size_t at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  const size_t start = at + key.size();
  if (start < line.size() && line[start] == '"') {
    size_t i = start + 1;
    while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
    // A backslash skips two characters, so an escaped quote does not end the value. Without a
    // closing quote, substr stops at the end of the line.
    return line.substr(start, i + 1 - start);
  }
  const size_t end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace e2e
