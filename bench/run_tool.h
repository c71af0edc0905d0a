// Runs a reference tool (rg, fd, sha256sum, git) the way a benchmark times
// it: a clean environment whose home and configuration directory are
// `home`, so no user setting changes what it does; standard error dropped;
// standard output kept and returned when `capture`, else dropped. Waits for
// the tool's end.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

inline std::string run_tool(const std::vector<std::string>& args, const std::string& home, bool capture) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string home_var = "HOME=" + home;
  const std::string xdg = "XDG_CONFIG_HOME=" + home;
  char* env[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>(home_var.c_str()),
                 const_cast<char*>(xdg.c_str()), const_cast<char*>("GIT_CONFIG_NOSYSTEM=1"), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  return text;
}

}  // namespace bench
