// ScratchDir: the directory a benchmark makes its data in, a fresh
// "<name>-XXXXXX" below the temporary directory (TMPDIR, else /tmp), removed
// on every way out of the process. The destructor removes it at once (a
// return from main, the end of a benchmark function, a static at exit), so
// the next benchmark does not run beside the deletion. Every other end
// (std::exit past main's locals, abort on a failed check, ^C, even SIGKILL)
// is covered by a watchdog: a child in a session of its own, so a ^C to the
// group does not take it first, waits for the end of a pipe whose only
// writer is this process, then runs `rm -rf` on the directory. Its standard
// error stays the benchmark's, so a caller that reads it sees the removal
// end before the output does.
//
//   static const bench::ScratchDir dir("media-bench");  // dir.path()
//
// Throws std::runtime_error when the directory or the watchdog cannot be made.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace bench {

class ScratchDir {
 public:
  explicit ScratchDir(std::string_view name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
    try {
      watch(pattern);
    } catch (...) {
      ::rmdir(pattern.c_str());
      throw;
    }
  }
  ~ScratchDir() {
    // A forked child that exits through its destructors leaves the
    // directory to the benchmark.
    if (::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    ::close(watch_fd_);  // the watchdog finds nothing left and ends
    ::waitpid(watchdog_, nullptr, 0);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  void watch(const std::string& dir) {
    int fds[2];
    int ready[2];  // the watchdog says it has left the group
    // Close-on-exec: the commands a benchmark starts must not hold them open.
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot make the scratch directory's watchdog pipes");
    }
    const char* argv[] = {"rm", "-rf", "--", dir.c_str(), nullptr};
    // A signal to the group must not reach the watchdog before it has left
    // the group: the stopping signals are held until then, and this process
    // goes on only once it has (SIGKILL cannot be held).
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int signal : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&stops, signal);
    ::pthread_sigmask(SIG_BLOCK, &stops, &before);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls: the benchmark may have threads.
      ::setsid();
      for (int signal : {SIGHUP, SIGINT, SIGTERM}) ::signal(signal, SIG_IGN);
      ::sigprocmask(SIG_SETMASK, &before, nullptr);
      if (::write(ready[1], "r", 1) != 1) ::_exit(1);
      ::close(fds[1]);
      // Nothing else of the benchmark's stays open here (its sockets, the
      // pipes of its children) but standard error.
      if (::dup2(fds[0], 3) < 0) ::_exit(1);
      ::close_range(4, ~0U, 0);
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        if (null > 3) ::close(null);
      }
      char c;
      while (true) {
        const ssize_t got = ::read(3, &c, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
      }
      ::execv("/bin/rm", const_cast<char* const*>(argv));
      ::_exit(1);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(ready[1]);
    char c = 0;
    while (pid > 0 && ::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    if (pid < 0 || c != 'r') throw std::runtime_error("cannot start the scratch directory's watchdog");
    ::close(fds[0]);
    watch_fd_ = fds[1];
    watchdog_ = pid;
  }

  std::filesystem::path path_;
  pid_t owner_ = ::getpid();
  pid_t watchdog_ = -1;
  int watch_fd_ = -1;  // the write end the watchdog waits on
};

}  // namespace bench
