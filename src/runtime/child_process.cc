#include "runtime/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/error.h"
#include "runtime/blocking.h"
#include "runtime/timer.h"

extern char** environ;

namespace runtime {

namespace {

// Not yet in glibc's idtype_t; the kernel's value.
constexpr idtype_t kIdPidfd = static_cast<idtype_t>(3);
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr std::size_t kReadChunk = 64 * 1024;

// Owns one descriptor until released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

std::string errno_text(int err) { return std::strerror(err); }

// Keeps our descriptors clear of 0..2, so the child's dup2 onto the standard
// streams never overwrites a source it still needs.
base::Result<Fd> above_stdio(Fd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::fail("duplicating a descriptor: " + errno_text(errno));
  return Fd(moved);
}

struct PipePair {
  Fd read;
  Fd write;
};

base::Result<PipePair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail("creating a pipe: " + errno_text(errno));
  Fd r(fds[0]), w(fds[1]);
  TRY_ASSIGN(auto r2, above_stdio(std::move(r)));
  TRY_ASSIGN(auto w2, above_stdio(std::move(w)));
  return PipePair{std::move(r2), std::move(w2)};
}

std::vector<std::string> build_env(const ChildSpec& spec) {
  std::vector<std::string> env;
  auto set = [&env](const std::string& key, const std::string& value) {
    const std::string prefix = key + "=";
    for (auto& entry : env) {
      if (entry.compare(0, prefix.size(), prefix) == 0) {
        entry = prefix + value;
        return;
      }
    }
    env.push_back(prefix + value);
  };
  if (spec.env_mode == ChildSpec::Env::kInherit) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& [key, value] : spec.env) set(key, value);
  return env;
}

std::string path_of(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (entry.compare(0, 5, "PATH=") == 0) return entry.substr(5);
  }
  return std::string(kDefaultPath);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program to exec: argv[0] itself when it names a path, else the first
// executable match in the child's PATH.
base::Result<std::string> resolve_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  const std::string path = path_of(env);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return base::fail(errno_text(ENOENT));
}

// posix_spawn's own error does not say which step failed; a working
// directory that cannot be entered names the step.
bool cannot_enter(const char* dir) {
  struct stat st {};
  return ::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || ::access(dir, X_OK) != 0;
}

// posix_spawn attributes and file actions, destroyed however the start ends.
struct SpawnPlan {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnPlan() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

void reap_blocking(int pidfd) {
  siginfo_t info{};
  while (::waitid(kIdPidfd, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  return s;
}

}  // namespace

std::string ExitStatus::to_string() const {
  if (signal != 0) return "killed by signal " + std::to_string(signal);
  return "exit code " + std::to_string(code);
}

struct Child::State {
  State(const Executor& ex, pid_t p, int pidfd) : pid(p), pidfd(ex, pidfd) {}
  pid_t pid;
  asio::posix::stream_descriptor pidfd;
  std::optional<asio::posix::stream_descriptor> stdin_pipe;
  std::optional<asio::posix::stream_descriptor> stdout_pipe;
  std::optional<asio::posix::stream_descriptor> stderr_pipe;
  std::optional<ExitStatus> status;
  std::shared_ptr<const void> keep_alive;

  bool try_reap() {
    siginfo_t info{};
    if (::waitid(kIdPidfd, static_cast<id_t>(pidfd.native_handle()), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) return false;
      // Someone else reaped it (ECHILD): nothing left to wait for.
      status = ExitStatus{};
      return true;
    }
    if (info.si_pid == 0) return false;
    status = status_from(info);
    return true;
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dying(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  ::kill(-state_->pid, SIGKILL);
  if (!state_->status) reap_blocking(state_->pidfd.native_handle());
}

pid_t Child::pid() const { return state_->pid; }

asio::posix::stream_descriptor* Child::stdin_pipe() { return state_->stdin_pipe ? &*state_->stdin_pipe : nullptr; }
asio::posix::stream_descriptor* Child::stdout_pipe() { return state_->stdout_pipe ? &*state_->stdout_pipe : nullptr; }
asio::posix::stream_descriptor* Child::stderr_pipe() { return state_->stderr_pipe ? &*state_->stderr_pipe : nullptr; }

Task<ExitStatus> Child::wait() {
  State* s = state_.get();
  while (!s->status && !s->try_reap()) {
    co_await s->pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  }
  co_return *s->status;
}

bool Child::kill_group(int signal) { return ::kill(-state_->pid, signal) == 0; }

base::Result<Child> spawn_child(const Executor& ex, const ChildSpec& spec) {
  if (spec.argv.empty()) return base::fail("spawning a child: empty argv");
  const std::string& name = spec.argv.front();
  auto failed = [&name](const std::string& why) { return base::fail("spawning " + name + ": " + why); };
  for (const auto& [key, value] : spec.env) {
    if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return failed("invalid environment variable name or value");
    }
  }
  for (const auto& arg : spec.argv) {
    if (arg.find('\0') != std::string::npos) return failed("argument contains a NUL byte");
  }

  std::vector<std::string> env = build_env(spec);
  auto program = resolve_program(name, env);
  if (!program) return failed(program.error().to_string());

  // Everything the child needs is built before the spawn.
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Fd devnull;
  const bool needs_null = spec.stdin_mode == ChildSpec::Input::kNull || spec.stdout_mode == ChildSpec::Output::kNull ||
                          spec.stderr_mode == ChildSpec::Output::kNull;
  if (needs_null) {
    Fd raw(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (raw.get() < 0) return failed("opening /dev/null: " + errno_text(errno));
    auto moved = above_stdio(std::move(raw));
    if (!moved) return failed(moved.error().to_string());
    devnull = std::move(*moved);
  }
  std::optional<PipePair> in, out, err;
  if (spec.stdin_mode == ChildSpec::Input::kPipe) {
    auto p = make_pipe();
    if (!p) return failed(p.error().to_string());
    in = std::move(*p);
  }
  auto output_pipe = [&](ChildSpec::Output mode, std::optional<PipePair>& slot) -> base::Result<void> {
    if (mode != ChildSpec::Output::kPipe) return {};
    TRY_ASSIGN(auto p, make_pipe());
    slot = std::move(p);
    return {};
  };
  if (auto r = output_pipe(spec.stdout_mode, out); !r) return failed(r.error().to_string());
  if (auto r = output_pipe(spec.stderr_mode, err); !r) return failed(r.error().to_string());
  auto child_end = [&](auto mode, auto null_mode, auto pipe_mode, std::optional<PipePair>& p, bool read_end) {
    if (mode == null_mode) return devnull.get();
    if (mode == pipe_mode) return read_end ? p->read.get() : p->write.get();
    return -1;  // inherit
  };
  const int targets[3] = {
      child_end(spec.stdin_mode, ChildSpec::Input::kNull, ChildSpec::Input::kPipe, in, true),
      child_end(spec.stdout_mode, ChildSpec::Output::kNull, ChildSpec::Output::kPipe, out, false),
      child_end(spec.stderr_mode, ChildSpec::Output::kNull, ChildSpec::Output::kPipe, err, false),
  };

  // posix_spawn starts the child without copying our address space (glibc
  // clones with CLONE_VM | CLONE_VFORK), so the loop thread is held only for
  // the exec itself, not for a page-table copy that grows with the process.
  SpawnPlan plan;
  // A new group, so the whole tree can be killed at once; default signal
  // dispositions (SIGPIPE is ignored here) and an empty mask.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setpgroup(&plan.attr, 0);
  posix_spawnattr_setsigdefault(&plan.attr, &all);
  posix_spawnattr_setsigmask(&plan.attr, &none);
  posix_spawnattr_setflags(&plan.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  for (int i = 0; i < 3; ++i) {
    if (targets[i] >= 0) posix_spawn_file_actions_adddup2(&plan.actions, targets[i], i);
  }
  // Passed descriptors are first copied above the range they go to, so that
  // placing one never overwrites the source of another.
  const int passed = static_cast<int>(spec.pass_fds.size());
  std::vector<Fd> pass_sources;
  for (const auto& fd : spec.pass_fds) {
    if (!fd || !fd->valid()) return failed("a descriptor to pass is not open");
    const int high = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3 + passed);
    if (high < 0) return failed("duplicating a descriptor to pass: " + errno_text(errno));
    pass_sources.emplace_back(high);
  }
  for (int i = 0; i < passed; ++i) {
    posix_spawn_file_actions_adddup2(&plan.actions, pass_sources[static_cast<std::size_t>(i)].get(), 3 + i);
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&plan.actions, spec.cwd->c_str());
  // Whatever else is open (descriptors other threads or libraries made
  // without CLOEXEC) is closed in the child.
  posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3 + passed);

  pid_t pid = -1;
  if (const int e = ::posix_spawn(&pid, program->c_str(), &plan.actions, &plan.attr, argv.data(), envp.data());
      e != 0) {
    if (spec.cwd && cannot_enter(spec.cwd->c_str()))
      return failed("changing to the working directory: " + errno_text(e));
    return failed(errno_text(e));
  }
  // Also set the group from here, as the child did.
  ::setpgid(pid, pid);
  if (in) in->read.reset();
  if (out) out->write.reset();
  if (err) err->write.reset();
  devnull.reset();

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    ::kill(-pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return failed("pidfd_open: " + errno_text(e));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  auto state = std::make_unique<Child::State>(ex, pid, pidfd);
  state->keep_alive = spec.keep_alive;
  if (in) state->stdin_pipe.emplace(ex, in->write.release());
  if (out) state->stdout_pipe.emplace(ex, out->read.release());
  if (err) state->stderr_pipe.emplace(ex, err->read.release());
  return Child(std::move(state));
}

Task<base::Result<PipeText>> read_all(asio::posix::stream_descriptor& pipe, std::size_t max_bytes) {
  PipeText text;
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await pipe.async_read_some(asio::buffer(chunk), asio::use_awaitable);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::eof) break;
      if (e.code() == asio::error::operation_aborted) throw;
      co_return base::fail("reading from a child: " + e.code().message());
    }
    const std::size_t room = max_bytes - std::min(max_bytes, text.bytes.size());
    if (n > room) text.truncated = true;
    text.bytes.append(chunk.data(), std::min(n, room));
  }
  co_return text;
}

namespace {

Task<base::Result<void>> feed_stdin(asio::posix::stream_descriptor* pipe, std::string bytes) {
  if (pipe == nullptr) co_return base::Result<void>{};
  try {
    co_await asio::async_write(*pipe, asio::buffer(bytes), asio::use_awaitable);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    // A child that stops reading its input early is its own business.
    if (e.code() != asio::error::broken_pipe) {
      pipe->close();
      co_return base::fail("writing to a child: " + e.code().message());
    }
  }
  pipe->close();
  co_return base::Result<void>{};
}

}  // namespace

Task<base::Result<Child>> start_child(Executor ex, ChildSpec spec) {
  auto start = [ex, spec = std::move(spec)] { return spawn_child(ex, spec); };
  co_return co_await on_blocking_pool(std::move(start));
}

Task<base::Result<Output>> run_capture(Executor ex, ChildSpec spec, std::string stdin_bytes, std::size_t max_output) {
  spec.stdin_mode = stdin_bytes.empty() ? ChildSpec::Input::kNull : ChildSpec::Input::kPipe;
  spec.stdout_mode = ChildSpec::Output::kPipe;
  spec.stderr_mode = ChildSpec::Output::kPipe;
  CO_TRY_ASSIGN(auto child, co_await start_child(ex, std::move(spec)));
  auto [fed, out, err] =
      co_await all_of(feed_stdin(child.stdin_pipe(), std::move(stdin_bytes)),
                      read_all(*child.stdout_pipe(), max_output), read_all(*child.stderr_pipe(), max_output));
  CO_TRY(std::move(fed));
  Output output;
  CO_TRY_ASSIGN(output.stdout_text, std::move(out));
  CO_TRY_ASSIGN(output.stderr_text, std::move(err));
  output.status = co_await child.wait();
  co_return output;
}

}  // namespace runtime
