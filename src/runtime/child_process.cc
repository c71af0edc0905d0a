#include "runtime/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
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
// Execs the rest of its arguments with a parent-death signal of SIGKILL set
// (util-linux, on every Debian system).
constexpr const char* kDeathSignalShim = "/usr/bin/setpriv";
// Starts the rest of its arguments as the first process of a new PID
// namespace, which gets SIGKILL when unshare itself dies (util-linux).
constexpr const char* kUnshare = "/usr/bin/unshare";

// A child's parent-death signal fires when the thread that started it ends,
// not the process: every child is started from this one thread, which is
// never joined and so lasts as long as the process. Runs `job` there and
// returns its result.
int on_spawner_thread(std::function<int()> job) {
  // Never destroyed: its thread outlives exit's destructors.
  static asio::thread_pool* const spawner = new asio::thread_pool(1);
  std::packaged_task<int()> task(std::move(job));
  std::future<int> done = task.get_future();
  asio::post(*spawner, std::move(task));
  return done.get();
}

// Run by a shell that unshare has put before a PID namespace of its own
// (the namespace takes the shell's children, not the shell): its first child
// becomes the namespace's first process, which only waits and gets SIGKILL
// when the shell dies; then the program starts on the shell's standard
// streams, and the shell lets go of them (the program's exit still closes its
// pipes) and waits until the group is killed, deaf to the group's SIGTERM. So
// the namespace lasts until the group's SIGKILL or our death, and the
// program's descendants get the group's grace even when the program exits
// first. Absolute paths: the child's PATH is not ours to trust here.
constexpr const char* kNamespaceStart =
    "exec 3<&0; /usr/bin/setpriv --pdeathsig KILL -- /bin/sleep infinity 0</dev/null 1>/dev/null 2>/dev/null 3<&- & "
    "\"$@\" 0<&3 3<&- & trap '' TERM; exec /bin/sleep infinity 0</dev/null 1>/dev/null 2>/dev/null 3<&-";

// unshare's arguments up to the program for a PID namespace of its own: a
// user namespace mapping our own ids is needed where we are not root (the
// program keeps our rights: its ids are ours and it has no capability
// outside its namespaces).
std::vector<std::string> unshare_pid_args() {
  std::vector<std::string> args{kUnshare};
  if (::geteuid() != 0) args.insert(args.end(), {"--user", "--map-current-user"});
  args.insert(args.end(), {"--pid", "--"});
  return args;
}

// The arguments before the program that start it in a PID namespace of its
// own, under the shell above.
std::vector<std::string> pid_namespace_args() {
  std::vector<std::string> args = unshare_pid_args();
  args.insert(args.end(), {"/bin/sh", "-c", kNamespaceStart, "sh"});
  return args;
}

// Whether unshare can make such a namespace here (user namespaces may be
// switched off), asked once by running `true` in one.
bool pid_namespaces_work() {
  static const bool works = [] {
    if (::access(kUnshare, X_OK) != 0 || ::access(kDeathSignalShim, X_OK) != 0) return false;
    ChildSpec probe;
    probe.argv = unshare_pid_args();
    probe.argv.insert(probe.argv.end(), {"/bin/sh", "-c", "/bin/true & wait $!"});
    probe.env_mode = ChildSpec::Env::kReplace;
    probe.env = {{"PATH", "/usr/bin:/bin"}};
    auto child = spawn_blocking_child(probe);
    return child && child->wait().success();
  }();
  return works;
}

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

// Why exec would refuse `path` (an errno value), or 0: it must be an
// executable regular file in a format the kernel runs by itself (ELF, or a
// script naming its interpreter).
int exec_refusal(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!is_executable_file(path)) return EACCES;
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return errno;
  char head[4] = {};
  const ssize_t n = ::read(file.get(), head, sizeof head);
  const bool elf = n == 4 && std::memcmp(head,
                                         "\x7f"
                                         "ELF",
                                         4) == 0;
  const bool script = n >= 2 && head[0] == '#' && head[1] == '!';
  return elf || script ? 0 : ENOEXEC;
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

namespace {

// A started child before it is handed to its owner: our ends of its pipes.
struct Started {
  pid_t pid = -1;
  int pidfd = -1;
  Fd stdin_pipe;
  Fd stdout_pipe;
  Fd stderr_pipe;
};

// Why `spec` cannot be started as given (an empty text when it can).
std::string spec_refusal(const ChildSpec& spec) {
  for (const auto& [key, value] : spec.env) {
    if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return "invalid environment variable name or value";
    }
  }
  for (const auto& arg : spec.argv) {
    if (arg.find('\0') != std::string::npos) return "argument contains a NUL byte";
  }
  return "";
}

// What is exec'd: the program found, or the shims before it.
struct CommandLine {
  std::string exec_path;
  std::vector<std::string> args;
};

// A child that does not end with us by itself is started through the
// parent-death shim, so that our death, SIGKILL included, kills it too; one
// whose descendants must end with it too starts in a PID namespace of its
// own. The program stays the one found, so a missing one is still our
// error, not the shim's exit.
base::Result<CommandLine> command_line(const ChildSpec& spec, const std::string& program) {
  CommandLine line;
  if (spec.own_pid_namespace && pid_namespaces_work()) line.args = pid_namespace_args();
  if (!spec.ends_with_parent && ::access(kDeathSignalShim, X_OK) == 0) {
    line.args.insert(line.args.begin(),
                     {kDeathSignalShim, "--pdeathsig", spec.terminated_on_parent_death ? "TERM" : "KILL", "--"});
  }
  if (line.args.empty()) {
    line.exec_path = program;
    line.args = spec.argv;
    return line;
  }
  // The shim's exec of the program cannot fail back to us (and would run a
  // file of no known format as a shell script): refuse here what exec would
  // refuse, with its reason.
  if (const int e = exec_refusal(program); e != 0) return base::fail(errno_text(e));
  line.exec_path = line.args.front();
  line.args.push_back(program);
  line.args.insert(line.args.end(), spec.argv.begin() + 1, spec.argv.end());
  return line;
}

// Pointers into `texts` ending in a null, as exec wants them.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// The child's standard streams: our ends and the descriptors it gets at
// 0, 1 and 2 (-1: inherited).
struct Streams {
  Fd devnull;
  std::optional<PipePair> in, out, err;
  int targets[3] = {-1, -1, -1};
};

base::Result<Streams> open_streams(const ChildSpec& spec) {
  Streams s;
  if (spec.stdin_mode == ChildSpec::Input::kNull || spec.stdout_mode == ChildSpec::Output::kNull ||
      spec.stderr_mode == ChildSpec::Output::kNull) {
    Fd raw(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (raw.get() < 0) return base::fail("opening /dev/null: " + errno_text(errno));
    TRY_ASSIGN(s.devnull, above_stdio(std::move(raw)));
  }
  if (spec.stdin_mode == ChildSpec::Input::kPipe) {
    TRY_ASSIGN(auto p, make_pipe());
    s.in = std::move(p);
  }
  for (auto [mode, slot] : {std::pair{spec.stdout_mode, &s.out}, std::pair{spec.stderr_mode, &s.err}}) {
    if (mode != ChildSpec::Output::kPipe) continue;
    TRY_ASSIGN(auto p, make_pipe());
    *slot = std::move(p);
  }
  if (spec.stdin_mode == ChildSpec::Input::kNull) s.targets[0] = s.devnull.get();
  if (s.in) s.targets[0] = s.in->read.get();
  const ChildSpec::Output modes[2] = {spec.stdout_mode, spec.stderr_mode};
  const std::optional<PipePair>* pipes[2] = {&s.out, &s.err};
  for (int i = 0; i < 2; ++i) {
    if (modes[i] == ChildSpec::Output::kNull) s.targets[i + 1] = s.devnull.get();
    if (*pipes[i]) s.targets[i + 1] = (*pipes[i])->write.get();
  }
  return s;
}

// The child's side of its streams is its own once it has started.
void close_child_ends(Streams& s) {
  if (s.in) s.in->read.reset();
  if (s.out) s.out->write.reset();
  if (s.err) s.err->write.reset();
  s.devnull.reset();
}

// Fills `plan`: a new group, so the whole tree can be killed at once;
// default signal dispositions (SIGPIPE is ignored here) and an empty mask;
// the standard streams, the passed descriptors at 3, 4, ... and the working
// directory. `pass_sources` keeps the copies the plan names.
base::Result<void> plan_spawn(SpawnPlan& plan, const ChildSpec& spec, const Streams& streams,
                              std::vector<Fd>& pass_sources) {
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setpgroup(&plan.attr, 0);
  posix_spawnattr_setsigdefault(&plan.attr, &all);
  posix_spawnattr_setsigmask(&plan.attr, &none);
  posix_spawnattr_setflags(&plan.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  for (int i = 0; i < 3; ++i) {
    if (streams.targets[i] >= 0) posix_spawn_file_actions_adddup2(&plan.actions, streams.targets[i], i);
  }
  // Passed descriptors are first copied above the range they go to, so that
  // placing one never overwrites the source of another.
  const int passed = static_cast<int>(spec.pass_fds.size());
  for (const auto& fd : spec.pass_fds) {
    if (!fd || !fd->valid()) return base::fail("a descriptor to pass is not open");
    const int high = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3 + passed);
    if (high < 0) return base::fail("duplicating a descriptor to pass: " + errno_text(errno));
    pass_sources.emplace_back(high);
  }
  for (int i = 0; i < passed; ++i) {
    posix_spawn_file_actions_adddup2(&plan.actions, pass_sources[static_cast<std::size_t>(i)].get(), 3 + i);
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&plan.actions, spec.cwd->c_str());
  // Whatever else is open (descriptors other threads or libraries made
  // without CLOEXEC) is closed in the child.
  posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3 + passed);
  return {};
}

// A pidfd for the started child; without one the child is killed and reaped.
base::Result<int> open_pidfd(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    ::kill(-pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return base::fail("pidfd_open: " + errno_text(e));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return pidfd;
}

base::Result<Started> start_process(const ChildSpec& spec) {
  if (spec.argv.empty()) return base::fail("spawning a child: empty argv");
  const std::string& name = spec.argv.front();
  auto failed = [&name](const std::string& why) { return base::fail("spawning " + name + ": " + why); };
  if (const std::string why = spec_refusal(spec); !why.empty()) return failed(why);

  // Everything the child needs is built before the spawn.
  const std::vector<std::string> env = build_env(spec);
  auto program = resolve_program(name, env);
  if (!program) return failed(program.error().to_string());
  auto line = command_line(spec, *program);
  if (!line) return failed(line.error().to_string());
  std::vector<char*> argv = c_strings(line->args);
  std::vector<char*> envp = c_strings(env);
  auto streams = open_streams(spec);
  if (!streams) return failed(streams.error().to_string());
  // posix_spawn starts the child without copying our address space (glibc
  // clones with CLONE_VM | CLONE_VFORK), so the calling thread is held only
  // for the exec itself, not for a page-table copy that grows with the
  // process.
  SpawnPlan plan;
  std::vector<Fd> pass_sources;
  if (auto planned = plan_spawn(plan, spec, *streams, pass_sources); !planned) {
    return failed(planned.error().to_string());
  }

  pid_t pid = -1;
  const int spawned = on_spawner_thread([&] {
    return ::posix_spawn(&pid, line->exec_path.c_str(), &plan.actions, &plan.attr, argv.data(), envp.data());
  });
  if (const int e = spawned; e != 0) {
    if (spec.cwd && cannot_enter(spec.cwd->c_str()))
      return failed("changing to the working directory: " + errno_text(e));
    return failed(errno_text(e));
  }
  // Also set the group from here, as the child did.
  ::setpgid(pid, pid);
  close_child_ends(*streams);
  auto pidfd = open_pidfd(pid);
  if (!pidfd) return failed(pidfd.error().to_string());

  Started started;
  started.pid = pid;
  started.pidfd = *pidfd;
  if (streams->in) started.stdin_pipe = std::move(streams->in->write);
  if (streams->out) started.stdout_pipe = std::move(streams->out->read);
  if (streams->err) started.stderr_pipe = std::move(streams->err->read);
  return started;
}

}  // namespace

base::Result<Child> spawn_child(const Executor& ex, const ChildSpec& spec) {
  TRY_ASSIGN(Started started, start_process(spec));
  auto state = std::make_unique<Child::State>(ex, started.pid, started.pidfd);
  state->keep_alive = spec.keep_alive;
  if (started.stdin_pipe.get() >= 0) state->stdin_pipe.emplace(ex, started.stdin_pipe.release());
  if (started.stdout_pipe.get() >= 0) state->stdout_pipe.emplace(ex, started.stdout_pipe.release());
  if (started.stderr_pipe.get() >= 0) state->stderr_pipe.emplace(ex, started.stderr_pipe.release());
  return Child(std::move(state));
}

BlockingChild::BlockingChild(BlockingChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_pipe_(std::move(other.stdin_pipe_)),
      stdout_pipe_(std::move(other.stdout_pipe_)),
      stderr_pipe_(std::move(other.stderr_pipe_)),
      status_(other.status_),
      keep_alive_(std::move(other.keep_alive_)) {}

BlockingChild& BlockingChild::operator=(BlockingChild&& other) noexcept {
  if (this != &other) {
    BlockingChild dying(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_pipe_ = std::move(other.stdin_pipe_);
    stdout_pipe_ = std::move(other.stdout_pipe_);
    stderr_pipe_ = std::move(other.stderr_pipe_);
    status_ = other.status_;
    keep_alive_ = std::move(other.keep_alive_);
  }
  return *this;
}

BlockingChild::~BlockingChild() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  if (!status_) reap_blocking(pidfd_.get());
}

ExitStatus BlockingChild::wait() {
  if (status_) return *status_;
  siginfo_t info{};
  while (::waitid(kIdPidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0) {
    if (errno == EINTR) continue;
    status_ = ExitStatus{};  // someone else reaped it
    return *status_;
  }
  status_ = status_from(info);
  return *status_;
}

base::Result<BlockingChild> spawn_blocking_child(const ChildSpec& spec) {
  TRY_ASSIGN(Started started, start_process(spec));
  BlockingChild child;
  child.pid_ = started.pid;
  child.pidfd_ = base::UniqueFd(started.pidfd);
  child.stdin_pipe_ = base::UniqueFd(started.stdin_pipe.release());
  child.stdout_pipe_ = base::UniqueFd(started.stdout_pipe.release());
  child.stderr_pipe_ = base::UniqueFd(started.stderr_pipe.release());
  child.keep_alive_ = spec.keep_alive;
  return child;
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
