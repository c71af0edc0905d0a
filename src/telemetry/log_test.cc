/*
 * Tests logging in three settings. Logger tests install a CaptureSink for their own scope and read
 * back the records and lines it kept. StdoutWriter tests write to pipes and read the other end.
 * init_logging tests run in forked children, because the installed subscriber lasts for the
 * process and would disturb the other tests; the child reports through its exit code and its piped
 * standard output.
 */
#include "telemetry/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/secrets.h"
#include "telemetry/capture_sink.h"
#include "telemetry/stdout_writer.h"

namespace telemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Shared by the Logger tests. Deriving spans or fields gives new loggers, so no test can change it
// for the next.
const Logger log{"agent::manager::client"};

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  // Reading ends at end of file or on an error. A pipe reports end of file only when every write
  // end is closed, so callers close theirs first.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A credential of the process that a peer echoed is redacted wherever the
// event carries it: the message, a field, a bare field, a span's field.
TEST(LoggerTest, ListedSecretsAreRedactedInEveryPartOfAnEvent) {
  base::register_secret("log-test-secret-0001");
  CaptureSink capture;
  // This places the text in a span field; the event below adds it to the message, a quoted field
  // and a bare field.
  const Logger spanned = log.span("drain", {{"peer", "said log-test-secret-0001"}});
  spanned.warn("rpc failed for log-test-secret-0001", {{"grpc_message", "bad token log-test-secret-0001 (7)"},
                                                       {"kind", Bare{"Denied(log-test-secret-0001)"}},
                                                       {"attempt", 2},
                                                       {"short", "no-key-needed"}});
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  const LogRecord& r = records[0];
  EXPECT_EQ(r.message, "rpc failed for [redacted]");
  EXPECT_EQ(r.fields[0].value, FieldValue("bad token [redacted] (7)"));
  // The expected value is again a Bare, so redaction must replace the text without turning the
  // value into a string.
  EXPECT_EQ(r.fields[1].value, FieldValue(Bare{"Denied([redacted])"}));
  // The integer and the string without a listed secret must come through unchanged.
  EXPECT_EQ(r.fields[2].value, FieldValue(2));
  EXPECT_EQ(r.fields[3].value, FieldValue("no-key-needed"));
  ASSERT_EQ(r.spans.size(), 1u);
  EXPECT_EQ(r.spans[0].fields[0].value, FieldValue("said [redacted]"));
  // The formatted lines are checked as well as the records, since they are what standard output
  // would show.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("log-test-secret-0001"), std::string::npos) << line;
}

TEST(LoggerTest, DroppedFailureIsLoggedWithItsChainAndASuccessIsNot) {
  CaptureSink capture;
  // The context added later comes first in the text: "pruning worktrees: connection refused".
  base::Result<int> failed = base::fail(base::Error("connection refused").context("pruning worktrees"));
  log_dropped(log, Level::warn, "prune failed; continuing", failed);
  // A successful Result<void> must add no record. It also exercises the template with a second
  // result type.
  log_dropped(log, Level::warn, "prune failed; continuing", base::Result<void>{});
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::warn);
  EXPECT_EQ(records[0].message, "prune failed; continuing");
  EXPECT_EQ(records[0].fields, (Fields{{"error", "pruning worktrees: connection refused"}}));
}

TEST(LoggerTest, CaptureRecordsStructuredEventsAndLines) {
  // Declared before the sink, so it outlives the sink that was given its address. Nothing advances
  // it, so the expected timestamp can be read from it afterwards.
  base::ManualClock clock;
  CaptureSink capture("trace", &clock);
  const std::string id = "s1";
  log.info("session drain started", {{"session_id", id}, {"attempt", 2}});
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::info);
  EXPECT_EQ(records[0].target, "agent::manager::client");
  EXPECT_EQ(records[0].message, "session drain started");
  EXPECT_EQ(records[0].fields, (Fields{{"session_id", "s1"}, {"attempt", 2}}));
  // A fatal check, because the next line dereferences the pointer.
  ASSERT_NE(find_field(records[0], "attempt"), nullptr);
  EXPECT_EQ(*find_field(records[0], "attempt"), FieldValue(2));
  EXPECT_EQ(find_field(records[0], "missing"), nullptr);
  // The two spaces before INFO are the separator and the padding of the level column.
  EXPECT_THAT(capture.lines(), ElementsAre(base::format_rfc3339_micros(clock.wall_now()) +
                                           "  INFO agent::manager::client: session drain started "
                                           "session_id=\"s1\" attempt=2"));
}

TEST(LoggerTest, SpansNestAndParentsAreUnchanged) {
  CaptureSink capture;
  const Logger session = log.span("session", {{"session_id", "s1"}});
  const Logger run = session.span("run", {{"run", 3u}});
  // All three loggers log after both children were derived, so a child that altered its parent
  // would show up in the later records.
  run.warn("slow");
  session.info("idle");
  log.error("plain");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  // Spans are expected from the outermost inwards, although each logger node points from the inner
  // span to its parent.
  EXPECT_EQ(records[0].spans, (std::vector<Span>{{"session", {{"session_id", "s1"}}}, {"run", {{"run", 3u}}}}));
  EXPECT_EQ(records[1].spans, (std::vector<Span>{{"session", {{"session_id", "s1"}}}}));
  EXPECT_TRUE(records[2].spans.empty());
  EXPECT_THAT(capture.lines()[0],
              HasSubstr(" WARN session{session_id=\"s1\"}:run{run=3}: agent::manager::client: slow"));
}

TEST(LoggerTest, ScopedFieldsComeFirstAndTheLineIsTheSameAsListingThem) {
  CaptureSink capture;
  const Logger session = log.with_fields({{"session_id", "s1"}});
  // The logger keeps session_id through span() and then adds attempt, so its events start with
  // session_id, attempt and end with the call's own ms.
  const Logger run = session.span("run", {{"run", 3u}}).with_fields({{"attempt", 2}});
  session.info("idle", {{"processed_count", 0u}});
  log.info("idle", {{"session_id", "s1"}, {"processed_count", 0u}});
  run.warn("slow", {{"ms", 7u}});
  session.info("bare");
  log.info("plain");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].fields, (Fields{{"session_id", "s1"}, {"processed_count", 0u}}));
  EXPECT_TRUE(records[0].spans.empty()) << "scoped fields are no span";
  // The text before the first space is the timestamp, which may differ between the two calls, so
  // only the rest is compared.
  EXPECT_EQ(capture.lines()[0].substr(capture.lines()[0].find(' ')),
            capture.lines()[1].substr(capture.lines()[1].find(' ')));
  EXPECT_EQ(records[2].fields, (Fields{{"session_id", "s1"}, {"attempt", 2}, {"ms", 7u}}));
  EXPECT_EQ(records[2].spans, (std::vector<Span>{{"run", {{"run", 3u}}}}));
  EXPECT_EQ(records[3].fields, (Fields{{"session_id", "s1"}}));
  EXPECT_TRUE(records[4].fields.empty()) << "the parent logger is unchanged";
}

TEST(LoggerTest, FilteredEventsAreDroppedAndEnabledReportsIt) {
  // "agent::manager::client" is covered by the catch-all info and by agent::manager, and the
  // longer one gives debug. The noisy target has a longer directive still, and "agent::runner" is
  // left with info.
  CaptureSink capture("info,agent::manager=debug,agent::manager::client::noisy=off");
  const Logger other{"agent::runner"};
  const Logger noisy{"agent::manager::client::noisy"};
  EXPECT_TRUE(log.enabled(Level::debug));
  EXPECT_FALSE(log.enabled(Level::trace));
  EXPECT_FALSE(other.enabled(Level::debug));
  // With off, even the most severe level is refused.
  EXPECT_FALSE(noisy.enabled(Level::error));
  log.trace("dropped");
  log.debug("kept");
  other.debug("dropped");
  other.info("kept too");
  noisy.error("dropped");
  EXPECT_EQ(capture.count("dropped"), 0u);
  // Whole messages are counted: "kept too" does not add to "kept".
  EXPECT_EQ(capture.count("kept"), 1u);
  EXPECT_EQ(capture.count("kept too"), 1u);
}

TEST(LoggerTest, MacrosBuildNoFieldsAtALevelTheFilterDrops) {
  CaptureSink capture("info,agent::runner=off");
  const Logger off{"agent::runner"};
  int built = 0;
  // Counts its own calls, so the test can tell whether a macro evaluated the field expressions.
  auto costly = [&built] {
    ++built;
    return std::string("value");
  };
  int loggers = 0;
  // The explicit return type hands out the shared logger itself instead of a copy.
  auto logger = [&loggers]() -> const Logger& {
    ++loggers;
    return log;
  };

  AGENT_LOG_TRACE(log, "dropped", {{"n", costly()}});
  AGENT_LOG_DEBUG(logger(), "dropped", {{"n", costly()}, {"m", costly()}});
  AGENT_LOG_ERROR(off, "dropped", {{"n", costly()}});
  EXPECT_EQ(built, 0);
  // Only the second macro goes through logger(). The logger expression must be evaluated even for
  // a dropped event, because the level test needs it.
  EXPECT_EQ(loggers, 1);
  EXPECT_EQ(capture.count("dropped"), 0u);

  // A kept event is the one the method would have made; the logger is
  // still evaluated once.
  AGENT_LOG_INFO(logger(), "kept", {{"n", costly()}, {"attempt", 2}});
  // With no fields given, __VA_OPT__ leaves out the comma after the message; otherwise the call
  // would not compile.
  AGENT_LOG_WARN(log, "bare");
  // The do/while wrapper makes the macro a single statement, so it fits under an if without
  // braces. built is 1 by now, so the branch is taken.
  if (built > 0) AGENT_LOG(log, Level::error, "in an if without braces");
  EXPECT_EQ(built, 1);
  EXPECT_EQ(loggers, 2);
  const auto kept = capture.with_message("kept");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].level, Level::info);
  EXPECT_EQ(kept[0].fields, (Fields{{"n", "value"}, {"attempt", 2}}));
  ASSERT_EQ(capture.count("bare"), 1u);
  EXPECT_EQ(capture.with_message("bare")[0].level, Level::warn);
  EXPECT_TRUE(capture.with_message("bare")[0].fields.empty());
  EXPECT_EQ(capture.count("in an if without braces"), 1u);
}

// Relies on the sinks of other tests having put back the empty state when they were destroyed.
TEST(LoggerTest, NothingIsKeptWithoutASubscriber) {
  // No init_logging in this process and no capture: disabled, and harmless.
  EXPECT_FALSE(log.enabled(Level::error));
  // There is no assertion on this call: reaching the end of the test is the result.
  log.error("goes nowhere");
}

TEST(LoggerTest, CaptureRestoresThePreviousSinkAndIsThreadSafe) {
  CaptureSink outer;
  {
    // Replaces the outer sink until the end of this block.
    CaptureSink inner;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 50; ++i) log.info("tick", {{"thread", t}, {"i", i}});
      });
    }
    // Joining before the counts are read, and before the inner sink goes away, ensures that no
    // thread is still logging.
    for (auto& th : threads) th.join();
    // Four threads with 50 events each give 200, so a lost event would show.
    EXPECT_EQ(inner.count("tick"), 200u);
    EXPECT_EQ(inner.lines().size(), 200u);
  }
  log.info("after");
  // The inner sink took the ticks instead of the outer one, not in addition to it.
  EXPECT_EQ(outer.count("tick"), 0u);
  EXPECT_EQ(outer.count("after"), 1u);
  outer.clear();
  EXPECT_TRUE(outer.records().empty());
}

TEST(StdoutWriterTest, EachLineArrivesWholeFromManyThreads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    StdoutWriter writer(fds[1]);
    std::vector<std::thread> threads;
    // 320 lines of 81 bytes are 25,920 bytes, which fits the usual 64 KiB pipe buffer on Linux, so
    // the threads can finish before anything is read.
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&writer, t] {
        // Each thread repeats one letter of its own, so bytes mixed in from another thread make a
        // line uneven.
        const std::string line(80, static_cast<char>('a' + t));
        for (int i = 0; i < 40; ++i) writer.write_line(line);
      });
    }
    for (auto& th : threads) th.join();
  }
  ::close(fds[1]);
  const std::string all = read_all(fds[0]);
  ::close(fds[0]);
  size_t lines = 0;
  size_t pos = 0;
  while (pos < all.size()) {
    const size_t nl = all.find('\n', pos);
    // Fatal, because without a newline the position arithmetic below would be meaningless. The
    // size check that follows likewise protects line[0].
    ASSERT_NE(nl, std::string::npos);
    const std::string line = all.substr(pos, nl - pos);
    ASSERT_EQ(line.size(), 80u);
    EXPECT_EQ(line, std::string(80, line[0]));
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 8u * 40u);
}

TEST(StdoutWriterTest, AFailedWriteIsIgnoredAndTheWriterStaysUsable) {
  // As in the process: a reader that went away is an error, not a signal.
  auto* previous = ::signal(SIGPIPE, SIG_IGN);
  int closed[2];
  ASSERT_EQ(::pipe(closed), 0);
  ::close(closed[0]);
  // The read end is already closed, so writing here fails with EPIPE; SIGPIPE is ignored above
  // because it would end the process.
  StdoutWriter gone(closed[1]);
  gone.write_line("nobody hears this");  // EPIPE
  StdoutWriter invalid(-1);
  invalid.write_line("nor this");  // EBADF
  // The failed write returned and let go of the lock: another thread's
  // write through the same writer finishes too.
  std::thread again([&] { gone.write_line("again"); });
  // If the failed write had kept the lock, this join would hang.
  again.join();
  ::close(closed[1]);

  int open[2];
  ASSERT_EQ(::pipe(open), 0);
  StdoutWriter heard(open[1]);
  heard.write_line("heard");
  ::close(open[1]);
  char buffer[16] = {};
  // Five letters and the newline make 6 bytes. The zeroed buffer leaves a terminator for the
  // string built below.
  EXPECT_EQ(::read(open[0], buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer), "heard\n");
  ::close(open[0]);
  ::signal(SIGPIPE, previous);
}

// Keeps the messages it is handed and, on "first", logs an event of its own from inside on_event.
// That event must be written but not handed back, so it must be missing from messages. The vector
// has no lock: the test using it logs from one thread.
class RecordingLayer final : public LogLayer {
 public:
  void on_event(const LogRecord& record) override {
    messages.push_back(record.message);
    // The nested message differs from "first", so this cannot recurse without end.
    if (record.message == "first") Logger("agent::layer").warn("logged by the layer");
  }
  std::vector<std::string> messages;
};

struct ChildResult {
  int status = -1;
  std::string out;
};

// Runs `body` in a child process whose stdout is a pipe: init_logging is
// process-wide and one-shot, so every case gets a fresh process.
template <class Body>
ChildResult run_in_child(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  // The child makes the pipe its standard output and leaves with _exit, which skips the exit
  // handlers and stdio buffers inherited from the test process.
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    ::_exit(body());
  }
  ::close(fds[1]);
  ChildResult result;
  // The parent has closed its write end, so this ends when the child exits. Reading before waiting
  // also keeps a child with much output from blocking on a full pipe.
  result.out = read_all(fds[0]);
  ::close(fds[0]);
  ::waitpid(pid, &result.status, 0);
  return result;
}

// A child ended by a signal gives -1, so it cannot pass for the expected 0.
int exit_code(const ChildResult& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

TEST(InitLoggingTest, WritesPlainLinesWithNoColourAndRefusesASecondInstall) {
  const ChildResult r = run_in_child([] {
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("RUST_LOG", "debug", 1);
    // Static because the subscriber keeps the pointer after this function has returned.
    static base::ManualClock clock;
    // Six microseconds must print as ".000006", which checks the zero padding of the fraction.
    clock.set_wall(base::WallTime(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3) +
                                  std::chrono::minutes(4) + std::chrono::seconds(5) + std::chrono::microseconds(6)));
    auto layer = std::make_shared<RecordingLayer>();
    // Each failure returns its own code, so the exit status tells the parent which step went
    // wrong.
    if (!init_logging({.layer = layer, .clock = &clock})) return 2;
    const Logger l{"agent::main"};
    l.debug("first", {{"n", 1}});
    l.trace("dropped");
    l.span("run", {{"id", "r"}}).info("second");
    // The second install must fail and leave the first in place.
    auto again = init_logging();
    if (again) return 3;
    // Goes to the same standard output without timestamp or level, and must arrive after the log
    // lines written before it.
    write_stdout_line("{\"type\":\"notice\"}");
    if (layer->messages != std::vector<std::string>{"first", "second"}) return 4;
    if (again.error().to_string().find("failed to set global default subscriber") == std::string::npos) return 5;
    return 0;
  });
  EXPECT_EQ(exit_code(r), 0);
  // The layer's warning follows the "first" line because the layer is called only after that line
  // was written. The trace event is missing because the filter is at debug.
  EXPECT_EQ(r.out,
            "2026-01-02T03:04:05.000006Z DEBUG agent::main: first n=1\n"
            "2026-01-02T03:04:05.000006Z  WARN agent::layer: logged by the layer\n"
            "2026-01-02T03:04:05.000006Z  INFO run{id=\"r\"}: agent::main: second\n"
            "{\"type\":\"notice\"}\n");
}

TEST(InitLoggingTest, ColoursStayOnWithAnEmptyNoColorAndABadFilterMeansInfo) {
  const ChildResult r = run_in_child([] {
    ::setenv("NO_COLOR", "", 1);
    ::setenv("RUST_LOG", "agent=chatty", 1);
    static base::ManualClock clock;
    clock.set_wall(base::WallTime(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}));
    // No layer is given here, so this also covers logging with a null one.
    if (!init_logging({.clock = &clock})) return 2;
    const Logger l{"agent::main"};
    l.debug("dropped");
    l.info("kept", {{"k", "v"}});
    return 0;
  });
  EXPECT_EQ(exit_code(r), 0);
  // The escapes show that an empty NO_COLOR keeps colour on, and the missing debug line shows that
  // "chatty" made the filter fall back to info.
  EXPECT_EQ(r.out,
            "\x1b[2m2026-01-02T00:00:00.000000Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2magent::main\x1b[0m\x1b[2m:\x1b[0m kept \x1b[3mk\x1b[0m\x1b[2m=\x1b[0m\"v\"\n");
}

TEST(InitLoggingTest, UnsetVariablesGiveInfoWithColour) {
  const ChildResult r = run_in_child([] {
    ::unsetenv("NO_COLOR");
    ::unsetenv("RUST_LOG");
    // Only the settings are read here and nothing is installed. The child process keeps the unset
    // variables away from the other tests.
    const LogSettings s = LogSettings::from_env();
    return s.ansi && s.filter.level_for("anything") == LevelFilter::info ? 0 : 1;
  });
  EXPECT_EQ(exit_code(r), 0);
}

}  // namespace
}  // namespace telemetry
