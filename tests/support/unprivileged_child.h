// Runs `body` in a forked child that, when the test runs as root, first
// gives up its privileges in a user namespace of its own (root reads every
// directory, so permission tests need that), and returns what body returned;
// "child failed" when the child could not drop them or did not end well.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace test_support {

template <class F>
std::string in_unprivileged_child(F body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && ::unshare(CLONE_NEWUSER) != 0) ::_exit(3);
    const std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

}  // namespace test_support
