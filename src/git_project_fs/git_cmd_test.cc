#include "git_project_fs/git_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <asio/buffer.hpp>
#include <asio/read.hpp>

#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/test_env.h"
#include "git_project_fs/git_http_remote_test_support.h"
#include "git_project_fs/git_test_support.h"
#include "runtime/testing.h"

namespace git_project_fs {
namespace {

namespace fs = std::filesystem;
using test::git_ok;
using test::init_repo;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr std::string_view kPassedThrough[] = {
    "LANG",         "LC_ALL",         "LC_CTYPE",           "TERM",           "TMPDIR", "TMP", "SSL_CERT_FILE",
    "SSL_CERT_DIR", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE", "GIT_SSL_CAINFO",
};

base::Result<GitOutput> run_checked(GitCommand command, std::string label) {
  return runtime::testing::run([&]() { return checked(std::move(command), label); });
}

TEST(GitCommandEnvironment, IsExactlyTheProductSettingsWhateverTheProcessHas) {
  config::test::ScopedEnv env;
  env.set("HOME", "/nonexistent-home");
  env.set("GIT_DIR", "/nonexistent-git-dir");
  env.set("GIT_SSH_COMMAND", "ssh -o ProxyCommand=evil");
  env.set("GIT_CONFIG_GLOBAL", "/tmp/evil-config");
  env.set("GITHUB_TOKEN", "ghp_ambient");
  env.set("SOME_OTHER", "x");
  env.set("LANG", "C.UTF-8");
  env.set("TMPDIR", "/tmp");
  env.set("LC_ALL", "bad\xff");  // not UTF-8: not passed on
  env.set("PATH", "/usr/local/bin:/usr/bin:/bin");

  const GitCommand command = git("/some/dir");
  std::vector<std::string> names;
  for (const auto& [name, value] : command.env) names.push_back(name);
  std::vector<std::string> expected{"PATH",     "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_GLOBAL", "GIT_TERMINAL_PROMPT",
                                    "GH_TOKEN", "GITHUB_TOKEN",        "GCM_INTERACTIVE",   "GIT_SSH_COMMAND"};
  for (std::string_view name : kPassedThrough) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v != nullptr && name != "LC_ALL") expected.emplace_back(name);
  }
  expected.emplace_back("GIT_CONFIG_COUNT");
  for (int i = 0; i < 10; ++i) {
    expected.push_back("GIT_CONFIG_KEY_" + std::to_string(i));
    expected.push_back("GIT_CONFIG_VALUE_" + std::to_string(i));
  }
  for (const char* name :
       {"GIT_HTTP_LOW_SPEED_LIMIT", "GIT_HTTP_LOW_SPEED_TIME", "GIT_ATTR_NOSYSTEM", "GIT_OPTIONAL_LOCKS"}) {
    expected.emplace_back(name);
  }
  EXPECT_EQ(names, expected);

  auto value = [&](std::string_view name) {
    const std::string* v = command.env_value(name);
    return v ? *v : std::string("<unset>");
  };
  EXPECT_EQ(value("PATH"), "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(value("GIT_CONFIG_NOSYSTEM"), "1");
  EXPECT_EQ(value("GIT_CONFIG_GLOBAL"), "/dev/null");
  EXPECT_EQ(value("GIT_TERMINAL_PROMPT"), "0");
  EXPECT_EQ(value("GH_TOKEN"), "");
  EXPECT_EQ(value("GITHUB_TOKEN"), "");
  EXPECT_EQ(value("GCM_INTERACTIVE"), "never");
  EXPECT_EQ(value("GIT_SSH_COMMAND"), "ssh -o BatchMode=yes -o ConnectTimeout=30 -o ServerAliveInterval=15");
  EXPECT_EQ(value("LANG"), "C.UTF-8");
  EXPECT_EQ(value("GIT_CONFIG_COUNT"), "10");
  const std::pair<std::string, std::string> config[] = {
      {"core.hooksPath", "/dev/null"},   {"core.fsmonitor", "false"},
      {"credential.helper", ""},         {"core.askPass", ""},
      {"protocol.allow", "never"},       {"protocol.https.allow", "always"},
      {"protocol.http.allow", "always"}, {"protocol.ssh.allow", "always"},
      {"protocol.file.allow", "always"}, {"fetch.recurseSubmodules", "false"},
  };
  for (size_t i = 0; i < std::size(config); ++i) {
    EXPECT_EQ(value("GIT_CONFIG_KEY_" + std::to_string(i)), config[i].first);
    EXPECT_EQ(value("GIT_CONFIG_VALUE_" + std::to_string(i)), config[i].second);
  }
  EXPECT_EQ(value("GIT_ATTR_NOSYSTEM"), "1");
  EXPECT_EQ(value("GIT_OPTIONAL_LOCKS"), "0");
  EXPECT_EQ(value("GIT_HTTP_LOW_SPEED_LIMIT"), "1000");
  EXPECT_EQ(value("GIT_HTTP_LOW_SPEED_TIME"), "60");
  EXPECT_EQ(command.dir, fs::path("/some/dir"));
  EXPECT_TRUE(command.args.empty());
}

TEST(GitCommandEnvironment, RealGitIgnoresTheUsersConfigAndHooksAndTheProcessGitDir) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  test::write_text(home / ".gitconfig", "[leaky]\n\tmarker = yes\n[alias]\n\tleak = !echo leaked\n");
  const fs::path repo = tmp.path() / "repo";
  init_repo(repo);
  // A hook that would fail every commit and leave a mark.
  const fs::path hook = repo / ".git" / "hooks" / "pre-commit";
  test::write_text(hook, "#!/bin/sh\ntouch \"" + (tmp.path() / "hook-ran").string() + "\"\nexit 1\n");
  fs::permissions(hook, fs::perms::owner_all);

  config::test::ScopedEnv env;
  env.set("HOME", home.string());
  env.set("XDG_CONFIG_HOME", (home / ".config").string());
  env.set("GIT_DIR", (tmp.path() / "elsewhere").string());

  auto git_dir = test::git_in(repo, {"rev-parse", "--git-dir"});
  ASSERT_TRUE(git_dir.has_value()) << git_dir.error().to_string();
  EXPECT_EQ(*git_dir, ".git");

  auto marker = test::git_in(repo, {"config", "--get", "leaky.marker"});
  EXPECT_FALSE(marker.has_value()) << "the user's global config was read";
  EXPECT_FALSE(test::git_in(repo, {"leak"}).has_value());

  test::write_text(repo / "b.txt", "b\n");
  git_ok(repo, {"add", "b.txt"});
  auto commit = test::git_in(repo, {"commit", "-q", "-m", "second"});
  EXPECT_TRUE(commit.has_value()) << commit.error().to_string();
  EXPECT_FALSE(fs::exists(tmp.path() / "hook-ran"));
}

// What a real git child and the programs it starts see of our environment:
// nothing but the product settings, whatever secrets or git settings the
// process holds.
TEST(GitCommandEnvironment, NothingOfTheProcesssOwnEnvironmentReachesGitsChildren) {
  TempDir tmp;
  const fs::path repo = tmp.path() / "repo";
  init_repo(repo);
  config::test::ScopedEnv env;
  const std::pair<std::string, std::string> ambient[] = {
      {"WORKSPACE_TOKEN", "wm-secret-token"},
      {"OPENAI_API_KEY", "sk-secret-key"},
      {"GITHUB_TOKEN", "ghp_ambient"},
      {"GIT_ASKPASS", "/bin/echo"},
      {"SSH_ASKPASS", "/bin/echo"},
      {"SSH_AUTH_SOCK", "/tmp/agent.sock"},
      {"GIT_CONFIG_PARAMETERS", "'leaky.marker'='yes'"},
      {"GIT_TRACE", (tmp.path() / "trace").string()},
      {"GIT_INDEX_FILE", (tmp.path() / "index").string()},
  };
  for (const auto& [name, value] : ambient) env.set(name, value);

  auto listed = test::git_in(repo, {"-c", "alias.environment=!env", "environment"});
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  std::map<std::string, std::string> seen;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      seen[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  ASSERT_TRUE(seen.contains("GIT_CONFIG_COUNT")) << *listed;
  for (const auto& [name, value] : ambient) {
    SCOPED_TRACE(name);
    EXPECT_EQ(listed->find(value), std::string::npos);
    if (name == "GITHUB_TOKEN") {
      EXPECT_EQ(seen[name], "");
    } else if (name != "GIT_CONFIG_PARAMETERS") {
      EXPECT_FALSE(seen.contains(name));
    }
  }
  EXPECT_FALSE(test::git_in(repo, {"config", "--get", "leaky.marker"}).has_value());
  EXPECT_FALSE(fs::exists(tmp.path() / "trace"));
}

TEST(GitCommandEnvironment, PinsTheRepositoryOnlyForSessionWorktrees) {
  struct Case {
    std::string dir;
    std::optional<std::string> git_dir;
    std::optional<std::string> common_dir;
  };
  const Case cases[] = {
      {"/w/p1/.nivra/worktrees/s1", "/w/p1/.git/worktrees/s1", "/w/p1/.git"},
      {"/w/p1/.nivra/worktrees/s1/", "/w/p1/.git/worktrees/s1", "/w/p1/.git"},
      {"/w/p1/.nivra/sessions/s1", std::nullopt, std::nullopt},
      {"/w/p1/worktrees/s1", std::nullopt, std::nullopt},
      {"/w/p1/.nivra/worktrees", std::nullopt, std::nullopt},
      {"/.nivra/worktrees/s1", "/.git/worktrees/s1", "/.git"},
      {"/w/p1", std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const GitCommand command = git(c.dir);
    const std::string* git_dir = command.env_value("GIT_DIR");
    const std::string* common = command.env_value("GIT_COMMON_DIR");
    const std::string* work_tree = command.env_value("GIT_WORK_TREE");
    if (!c.git_dir) {
      EXPECT_EQ(git_dir, nullptr);
      EXPECT_EQ(common, nullptr);
      EXPECT_EQ(work_tree, nullptr);
      continue;
    }
    ASSERT_NE(git_dir, nullptr);
    ASSERT_NE(common, nullptr);
    ASSERT_NE(work_tree, nullptr);
    EXPECT_EQ(*git_dir, *c.git_dir);
    EXPECT_EQ(*common, *c.common_dir);
    EXPECT_EQ(*work_tree, c.dir);
  }
}

// The repository git uses is the one the links were checked for: a link
// changed after the check is never read (main's commondir, a worktree's .git
// file and commondir), while git still names main's own .git as before.
TEST(GitCommandEnvironment, RealGitRunsPinnedToTheCheckedRepository) {
  TempDir tmp;
  const fs::path main = tmp.path() / "p1";
  init_repo(main);
  const fs::path worktree = main / ".nivra" / "worktrees" / "s1";
  git_ok(main, {"worktree", "add", "-q", "-b", "nivra/work-s1", worktree.string()});
  struct Case {
    fs::path dir;
    std::string git_dir;
    std::string common_dir;
  };
  const Case cases[] = {
      {main, ".git", (main / ".git").string()},
      {worktree, (main / ".git" / "worktrees" / "s1").string(), (main / ".git").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    EXPECT_EQ(git_ok(c.dir, {"rev-parse", "--git-dir", "--git-common-dir"}), c.git_dir + "\n" + c.common_dir);
  }
}

TEST(GitCommandEnvironment, ASessionWorktreeWithARewrittenGitFileIsRefused) {
  TempDir tmp;
  const fs::path main = tmp.path() / "p1";
  init_repo(main);
  const fs::path worktree = main / ".nivra" / "worktrees" / "s1";
  git_ok(main, {"worktree", "add", "-q", "-b", "nivra/work-s1", worktree.string()});
  EXPECT_EQ(git_ok(worktree, {"rev-parse", "--git-dir"}), (main / ".git" / "worktrees" / "s1").string());
  // A run's command could point the worktree's .git at another repository.
  const fs::path other = tmp.path() / "other";
  init_repo(other);
  test::write_text(worktree / ".git", "gitdir: " + (other / ".git").string() + "\n");

  auto refused = test::git_in(worktree, {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "git -c user.name=Test -c user.email=test@example.com rev-parse --abbrev-ref HEAD refused in '" +
                worktree.string() + "': repository links were changed: '" + (worktree / ".git").string() +
                "' says 'gitdir: " + (other / ".git").string() +
                "', not 'gitdir: " + (main / ".git" / "worktrees" / "s1").string() + "'");
}

TEST(GitRunner, FailureMessagesNameTheCommandTheDirectoryAndGitsOwnText) {
  TempDir tmp;
  const fs::path repo = tmp.path() / "repo";
  init_repo(repo);
  const std::string where = " failed in '" + repo.string() + "': ";
  struct Case {
    std::vector<std::string> args;
    std::string detail;
  };
  const Case cases[] = {
      {{"rev-parse", "--verify", "refs/heads/nope"}, "fatal: Needed a single revision"},
      // No stderr: the trimmed stdout explains it.
      {{"-c", "alias.out=!printf '  from stdout  \\n'; exit 3", "out"}, "from stdout"},
      // Nothing at all: the message ends after the colon.
      {{"-c", "alias.quiet=!exit 4", "quiet"}, ""},
      {{"-c", "alias.both=!echo out; printf '\\n err line \\n\\n' >&2; exit 1", "both"}, "err line"},
  };
  for (const auto& c : cases) {
    const std::string label = command_label(c.args);
    SCOPED_TRACE(label);
    auto out = runtime::testing::run([&]() { return run_git_output(repo, c.args); });
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().to_string(), "git " + label + where + c.detail);
  }
  EXPECT_EQ(command_label({"rev-parse", "HEAD"}), "rev-parse HEAD");
}

TEST(GitRunner, OutputReturnsWhateverTheExitStatusAndCheckedRefusesAFailure) {
  TempDir tmp;
  GitCommand command = git(tmp.path());
  command.append({"-c", "alias.three=!printf out; printf err >&2; exit 3", "three"});
  auto out = runtime::testing::run([&]() { return output(command, "three"); });
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->status.code, 3);
  EXPECT_EQ(out->stdout_bytes, "out");
  EXPECT_EQ(out->stderr_bytes, "err");
  EXPECT_EQ(failure_detail(*out), "err");

  auto refused = run_checked(command, "three");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "git three failed in '" + tmp.path().string() + "': err");
}

// Puts a pipe holding `text` (its writing end closed) on this process's
// standard input while it lives, as the host's stream of commands would be.
class StdinFromPipe {
 public:
  explicit StdinFromPipe(const std::string& text) {
    saved_ = ::dup(STDIN_FILENO);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~StdinFromPipe() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  StdinFromPipe(const StdinFromPipe&) = delete;
  StdinFromPipe& operator=(const StdinFromPipe&) = delete;

 private:
  int saved_ = -1;
};

TEST(GitRunner, StdinIsNeverTheHostsStream) {
  TempDir tmp;
  StdinFromPipe host(R"({"type":"ping","session_id":"s1"})"
                     "\n");
  // A child that reads its stdin gets end of input at once, never a line of
  // the host's.
  auto out = test::git_in(tmp.path(), {"-c", "alias.in=!cat; echo done", "in"});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(*out, "done");
  std::string left(64, '\0');
  EXPECT_EQ(::read(STDIN_FILENO, left.data(), left.size()), 34);
}

TEST(GitRunner, OutputTextKeepsLeadingBlanksDropsTrailingOnesAndRepairsUtf8) {
  TempDir tmp;
  auto out = test::git_in(tmp.path(), {"-c", "alias.p=!printf '  lead \\377\\n\\n \\t\\n'", "p"});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(*out, "  lead \xEF\xBF\xBD");
}

TEST(GitRunner, StdoutBeyondTheBoundFailsWhileLongStderrIsOnlyCut) {
  TempDir tmp;
  GitCommand big_out = git(tmp.path());
  big_out.append({"-c", "alias.big=!printf 0123456789", "big"});
  big_out.max_output = 4;
  auto refused = run_checked(big_out, "big");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "git big wrote more than 4 bytes of output in '" + tmp.path().string() + "'");

  GitCommand big_err = git(tmp.path());
  big_err.append({"-c", "alias.loud=!printf ok; printf 0123456789 >&2", "loud"});
  big_err.max_output = 4;
  auto kept = run_checked(big_err, "loud");
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_EQ(kept->stdout_bytes, "ok");
  EXPECT_EQ(kept->stderr_bytes, "0123");
}

TEST(GitRunner, AMissingDirectoryIsASpawnError) {
  TempDir tmp;
  const fs::path missing = tmp.path() / "missing";
  auto out = runtime::testing::run([&]() { return run_git_output(missing, {"rev-parse", "HEAD"}); });
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().outermost(), "spawn git rev-parse HEAD in '" + missing.string() + "'");
  EXPECT_GE(out.error().chain().size(), 2u);
}

TEST(GitRunner, CredentialsNeverReachErrorTexts) {
  TempDir tmp;
  const std::string url = "https://x-access-token:ghs_SECRET123@example.com/o/r.git";
  auto out = test::git_in(tmp.path(),
                          {"-c", "alias.leak=!echo \"fatal: could not read " + url + "\" >&2; exit 1", "leak", url});
  ASSERT_FALSE(out.has_value());
  const std::string text = out.error().to_string();
  EXPECT_THAT(text, Not(HasSubstr("ghs_SECRET123")));
  EXPECT_THAT(text, HasSubstr("fatal: could not read"));
}

TEST(GitRunner, ACommandOverItsTimeLimitIsKilledWithItsChildren) {
  TempDir tmp;
  const std::string marker = std::to_string(4'000'000 + ::getpid() % 100'000);
  GitCommand command = git(tmp.path());
  command.append({"-c", "alias.hang=!exec sleep " + marker, "hang"});
  command.time_limit = std::chrono::seconds(1);
  auto out = run_checked(command, "hang");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(), "git hang timed out after 1s in '" + tmp.path().string() + "'");
  for (pid_t pid : test::pids_running({"sleep", marker})) EXPECT_TRUE(test::wait_until_gone(pid));
}

// Reads the first line written to a FIFO, on the loop and cancellably.
runtime::Task<std::string> first_line(std::string fifo) {
  // Read-write, so the open does not wait for a writer and no EOF comes
  // before the child has written.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open fifo");
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, fd);
  std::string line;
  char c = 0;
  while (line.empty() || line.back() != '\n') {
    co_await asio::async_read(in, asio::buffer(&c, 1), asio::use_awaitable);
    line.push_back(c);
  }
  line.pop_back();
  co_return line;
}

TEST(GitRunner, CancellingTheAwaitingTaskKillsTheChild) {
  TempDir tmp;
  const fs::path fifo = tmp.path() / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto outcome = runtime::testing::run([&]() -> runtime::Task<std::pair<pid_t, bool>> {
    auto ex = co_await asio::this_coro::executor;
    GitCommand command = git(tmp.path());
    command.append({"-c", "alias.hang=!echo $$ > '" + fifo.string() + "'; exec sleep 1000", "hang"});
    auto running = runtime::spawn(ex, output(std::move(command), "hang"));
    const pid_t pid = static_cast<pid_t>(std::stoi(co_await first_line(fifo.string())));
    running.abort();
    const auto joined = co_await running.join();
    co_return std::pair<pid_t, bool>(pid, joined.aborted());
  });
  EXPECT_TRUE(outcome.second);
  EXPECT_TRUE(test::wait_until_gone(outcome.first));
}

TEST(InstallationAuth, TheHeaderIsAnEnvironmentEntryScopedToTheRemoteNeverAnArgument) {
  struct Case {
    std::string token;
    std::string header;
  };
  const Case cases[] = {
      {"tok", "AUTHORIZATION: basic eC1hY2Nlc3MtdG9rZW46dG9r"},
      {"  tok\n", "AUTHORIZATION: basic eC1hY2Nlc3MtdG9rZW46dG9r"},
      {"t", "AUTHORIZATION: basic eC1hY2Nlc3MtdG9rZW46dA=="},
      {"to", "AUTHORIZATION: basic eC1hY2Nlc3MtdG9rZW46dG8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(installation_auth_header(c.token), c.header);
    GitCommand command = git("/w/p1");
    add_installation_auth(command, c.token, " https://example.com/o/r.git ");
    EXPECT_TRUE(command.args.empty());
    EXPECT_EQ(*command.env_value("GIT_CONFIG_COUNT"), "11");
    EXPECT_EQ(*command.env_value("GIT_CONFIG_KEY_10"), "http.https://example.com/o/r.git.extraHeader");
    EXPECT_EQ(*command.env_value("GIT_CONFIG_VALUE_10"), c.header);
  }
}

// An HTTP server that answers 401 (asking for credentials) to everything and
// keeps each request's path and Authorization header.
class HeaderRecorder {
 public:
  HeaderRecorder() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.emplace_back(req.path, req.get_header_value("Authorization"));
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"git\"");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The listener sets its flag on its own thread; nothing to wait on.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HeaderRecorder() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

TEST(InstallationAuth, GitSendsTheHeaderOnlyToItsRemoteAndTheErrorNeverShowsTheToken) {
  TempDir tmp;
  HeaderRecorder server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string url = base + "/o/r.git";
  auto out = runtime::testing::run([&]() {
    return run_git_auth(tmp.path(), InstallationCredential{"s3cret", url}, {"ls-remote", url});
  });
  ASSERT_FALSE(out.has_value());
  const std::string text = out.error().to_string();
  EXPECT_THAT(text, HasSubstr("git ls-remote " + url + " failed in '" + tmp.path().string() + "': "));
  EXPECT_THAT(text, Not(HasSubstr("s3cret")));
  EXPECT_THAT(text, Not(HasSubstr("eC1hY2Nlc3MtdG9rZW46czNjcmV0")));
  EXPECT_THAT(text, Not(HasSubstr("extraHeader")));
  // Another repository on the same host gets nothing.
  (void)runtime::testing::run([&]() {
    return run_git_auth(tmp.path(), InstallationCredential{"s3cret", url}, {"ls-remote", base + "/o/other.git"});
  });
  const auto seen = server.seen();
  ASSERT_GE(seen.size(), 2u);
  for (const auto& [path, authorization] : seen) {
    SCOPED_TRACE(path);
    if (path.starts_with("/o/r.git/")) {
      EXPECT_EQ(authorization, "basic eC1hY2Nlc3MtdG9rZW46czNjcmV0");
    } else {
      EXPECT_EQ(authorization, "");
    }
  }
}

TEST(InstallationAuth, WhileACloneRunsTheTokenIsInNoProcesssCommandLine) {
  TempDir tmp;
  const fs::path projects = tmp.path() / "served";
  const fs::path work = tmp.path() / "work";
  init_repo(work);
  fs::create_directories(projects);
  git_ok(projects, {"init", "-q", "--bare", "-b", "main", (projects / "r.git").string()});
  git_ok(work, {"push", "-q", (projects / "r.git").string(), "main"});
  const std::string token = "ghs_proc_check_7f3a";
  test::GitHttpRemote remote(projects, token);
  const std::string url = remote.url("r.git");
  const fs::path dest = tmp.path() / "clone";
  auto cloned = runtime::testing::run([&]() {
    return run_git_auth(tmp.path(), InstallationCredential{token, url}, {"clone", "-q", url, dest.string()});
  });
  ASSERT_TRUE(cloned.has_value()) << cloned.error().to_string();
  EXPECT_TRUE(fs::exists(dest / "README.md"));
  ASSERT_TRUE(remote.scanned());
  EXPECT_GE(remote.git_processes_seen(), 1);
  EXPECT_THAT(remote.leaks(), ::testing::IsEmpty());
  EXPECT_THAT(test::read_text(dest / ".git" / "config"), Not(HasSubstr(token)));
  // Without the header the remote refuses.
  auto refused = test::git_in(tmp.path(), {"ls-remote", url});
  EXPECT_FALSE(refused.has_value());
  EXPECT_GE(remote.refused(), 1);
}

TEST(GitCommandEnvironment, TheRepositorysConfigCannotMakeGitRunAProgram) {
  TempDir tmp;
  const fs::path repo = tmp.path() / "repo";
  init_repo(repo);
  const fs::path marker = tmp.path() / "ran";
  const std::string touch = "touch '" + marker.string() + "'";
  const fs::path askpass = tmp.path() / "askpass.sh";
  test::write_text(askpass, "#!/bin/sh\n" + touch + "\necho pw\n");
  fs::permissions(askpass, fs::perms::owner_all);
  HeaderRecorder server;  // its 401 makes git look for credentials
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> config;
    std::string url;
  };
  const Case cases[] = {
      {"ext transport", {{"protocol.ext.allow", "always"}}, "ext::sh -c " + touch},
      {"credential helper and askpass",
       {{"credential.helper", "!" + touch + "; echo"}, {"core.askPass", askpass.string()}},
       "http://127.0.0.1:" + std::to_string(server.port()) + "/x.git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [key, value] : c.config) git_ok(repo, {"config", key, value});
    git_ok(repo, {"remote", "add", "r", c.url});
    (void)test::git_in(repo, {"fetch", "r"});
    git_ok(repo, {"remote", "remove", "r"});
    EXPECT_FALSE(fs::exists(marker));
  }
}

}  // namespace
}  // namespace git_project_fs
