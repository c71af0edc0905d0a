// AgentProcess: the built `agent` executable as a real child process, driven
// the way the desktop host drives it: control lines written to its standard
// input, its standard output read line by line (log lines and JSON notices
// mixed), its standard error kept whole, its exit status awaited.
//
// The child gets a small environment of its own (PATH, HOME, the sanitizer
// options, NO_COLOR=1 and RUST_LOG=info so its lines can be read) plus what
// the test adds, and runs in the working directory it is given. With
// E2E_TRACKING set (not empty) in the test's own environment, every child
// also runs with the error tracker on (every trace sampled), reporting to
// tracking_server() (tracking_report.cc sums it up at the end of the suite).
//
// Threading: two reader threads collect the output; every member is safe
// from the test thread while they run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tracker::testing {
class SentryTestServer;
}

namespace e2e {

// Whether E2E_TRACKING asks for the children to run with the error tracker on.
bool tracking_requested();
// The Sentry endpoint on 127.0.0.1 that the children report to, started on
// first use and kept for the rest of the test process; null unless tracking
// is requested.
tracker::testing::SentryTestServer* tracking_server();
// How many children so far logged that their error tracker started, and how
// many that it stayed off.
struct TrackerStarts {
  size_t on = 0;
  size_t off = 0;
};
TrackerStarts tracker_starts();

class AgentProcess {
 public:
  using Env = std::map<std::string, std::string>;

  // Starts the executable; throws std::runtime_error when it cannot.
  AgentProcess(const Env& env, const std::filesystem::path& cwd);
  // The same for another build of the process (a test host).
  AgentProcess(const Env& env, const std::filesystem::path& cwd, const std::string& executable);
  // The executable with some of its standard descriptors (0, 1, 2) closed
  // rather than piped, as a host may start it; what is closed reads and
  // writes nothing here.
  AgentProcess(const Env& env, const std::filesystem::path& cwd, const std::set<int>& closed);
  // Kills the child if it still runs, and joins the readers.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Writes `bytes` as they are (add the newline yourself).
  void write(std::string_view bytes);
  void write_line(std::string_view line) { write(std::string(line) + "\n"); }
  void close_stdin();

  // The first stdout line from index `from` on that satisfies `match`,
  // waiting up to `bound` for it; nullopt on time-out.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds bound, size_t from = 0) const;
  // A log line whose message is exactly `message` (see log_message).
  std::optional<std::string> wait_for_log(std::string_view message, std::chrono::milliseconds bound,
                                          size_t from = 0) const;

  // The exit code, or -(signal) when a signal ended it; nullopt when it is
  // still running after `bound`.
  std::optional<int> wait_exit(std::chrono::milliseconds bound);

  // The child's process id (an exec'ing wrapper keeps it).
  pid_t pid() const { return pid_; }

  std::vector<std::string> stdout_lines() const;
  std::string stderr_text() const;
  size_t count_log(std::string_view message) const;

 private:
  void start(const Env& env, const std::filesystem::path& cwd, const std::string& executable,
             const std::set<int>& closed);
  void read_stdout(int fd);
  void read_stderr(int fd);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_status_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> stdout_lines_;
  std::string stderr_;
  bool stdout_closed_ = false;

  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

// A log line of our text format ("<time> <LEVEL> [spans ]<target>: <message>
// k=v ..."), or nullopt for any other line (a JSON notice).
struct LogLine {
  std::string level;
  std::string rest;  // everything after the level
};
std::optional<LogLine> parse_log_line(const std::string& line);
bool is_log_with_message(const std::string& line, std::string_view message);
// The raw text of field `name` in a log line (a string keeps its quotes).
std::optional<std::string> log_field(const std::string& line, std::string_view name);

}  // namespace e2e
