#include "main/control_loop.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "runtime/loop.h"
#include "runtime/timer.h"
#include "telemetry/capture_sink.h"

namespace stdin_agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records what each command reached, in order. Touched on the loop only,
// read by the test after the loop has served the input.
class RecordingTargets final : public ControlTargets {
 public:
  std::vector<std::string> calls;
  bool spawn_on_ping = true;
  bool stop_finds_run = false;
  base::Result<uint64_t> llm_answer = 1;
  base::Result<uint64_t> token_answer = 3;

  void start_git_status(GitStatusCommand request) override {
    calls.push_back("git_status " + request.request_id + "/" + request.session_id + "/" + request.project_id);
  }
  base::Result<uint64_t> set_llm_key(std::string_view key) override {
    calls.push_back("set_llm_key " + std::string(key));
    return llm_answer;
  }
  base::Result<uint64_t> set_workspace_token(std::string_view token) override {
    calls.push_back("set_workspace_token " + std::string(token));
    return token_answer;
  }
  runtime::Task<bool> stop_session(std::string session_id) override {
    calls.push_back("stop " + session_id);
    co_await runtime::sleep_for(1ms);
    calls.push_back("stopped " + session_id);
    co_return stop_finds_run;
  }
  void clear_stop_hold(std::string session_id) override { calls.push_back("clear_stop_hold " + session_id); }
  runtime::Task<bool> ping_session(std::string session_id) override {
    calls.push_back("ping " + session_id);
    // A command that takes a while must still end before the next is read.
    co_await runtime::sleep_for(2ms);
    calls.push_back("pinged " + session_id);
    co_return spawn_on_ping;
  }
};

class ControlLoopTest : public ::testing::Test {
 protected:
  // Serves `input` to the end and returns the calls that reached the targets,
  // once the loop has taken every command handed to it.
  std::vector<std::string> serve(const std::string& input) {
    read_all(input);
    drain();
    return targets_.calls;
  }
  // Only the reading: commands handed over without waiting may still be
  // queued on the loop when it returns.
  void read_all(const std::string& input) {
    const int fd = ::memfd_create("stdin", 0);
    EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::lseek(fd, 0, SEEK_SET);
    LineReader reader(fd);
    serve_control_lines(loop_, reader, targets_);
    ::close(fd);
  }
  void drain() {
    loop_.block_on([]() -> runtime::Task<void> { co_return; });
  }

  std::string field(const telemetry::LogRecord& record, std::string_view name) {
    const telemetry::FieldValue* value = telemetry::find_field(record, name);
    if (value == nullptr) return "<absent>";
    if (auto* s = std::get_if<std::string>(&value->value())) return *s;
    if (auto* b = std::get_if<bool>(&value->value())) return *b ? "true" : "false";
    if (auto* u = std::get_if<uint64_t>(&value->value())) return std::to_string(*u);
    if (auto* i = std::get_if<int64_t>(&value->value())) return std::to_string(*i);
    return "<other>";
  }

  telemetry::CaptureSink sink_{"trace"};
  runtime::EventLoop loop_;
  RecordingTargets targets_;
};

TEST_F(ControlLoopTest, HandlesEachCommandToItsEndBeforeReadingTheNext) {
  const auto calls = serve(
      "{\"type\":\"ping\",\"session_id\":\"a\"}\n"
      "{\"type\":\"stop\",\"session_id\":\"a\"}\r\n"
      "{\"session_id\":\"b\"}\n"
      "{\"type\":\"stop\",\"session_id\":\"b\"}");  // last line without newline
  EXPECT_THAT(calls, ElementsAre("clear_stop_hold a", "ping a", "pinged a", "stop a", "stopped a", "clear_stop_hold b",
                                 "ping b", "pinged b", "stop b", "stopped b"));
  const auto stops = sink_.with_message("stdin stop: abort active run");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(field(stops[0], "session_id"), "a");
  EXPECT_EQ(field(stops[0], "aborted"), "false");
  EXPECT_EQ(sink_.count("spawned new warm drain task"), 2u);
}

TEST_F(ControlLoopTest, PingLogSaysWhetherADrainTaskWasSpawned) {
  targets_.spawn_on_ping = false;
  targets_.stop_finds_run = true;
  serve("{\"session_id\":\"s\"}\n{\"type\":\"stop\",\"session_id\":\"s\"}\n");
  const auto forwarded = sink_.with_message("forwarded ping to existing warm drain task");
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(field(forwarded[0], "session_id"), "s");
  EXPECT_EQ(sink_.count("spawned new warm drain task"), 0u);
  EXPECT_EQ(field(sink_.with_message("stdin stop: abort active run").at(0), "aborted"), "true");
}

TEST_F(ControlLoopTest, SkipsWhatIsNotACommandAndGoesOn) {
  const std::string token_like = "wt_secret_token_value";
  const std::string big_blank(100000, ' ');
  const auto calls = serve(
      "\n"
      "   \t  \n" +
      big_blank + "\n" + "{\"token\":\"" + token_like + "\"\n" +  // unterminated: must not be quoted back
      "{\"session_id\":\"x\"} trailing\n"
      "{\"session_id\":\"x\"}{\"session_id\":\"y\"}\n"
      "\xff\xfe{\"session_id\":\"x\"}\n"
      "[1,2]\n"
      "\"just a string\"\n"
      "{\"type\":\"stop\"}\n"
      "{\"type\":\"stop\",\"session_id\":\"\"}\n"
      "{\"type\":\"ping\",\"session_id\":\"../escape\"}\n"
      "  {\"session_id\":\"ok\"}  \n");
  EXPECT_THAT(calls, ElementsAre("clear_stop_hold ok", "ping ok", "pinged ok"));

  const auto parse_failures = sink_.with_message("failed to parse stdin JSON");
  ASSERT_EQ(parse_failures.size(), 3u);
  const std::string unterminated = "{\"token\":\"" + token_like + "\"";
  EXPECT_EQ(field(parse_failures[0], "len"), std::to_string(unterminated.size()));
  EXPECT_EQ(field(parse_failures[1], "len"), std::to_string(std::string("{\"session_id\":\"x\"} trailing").size()));
  for (const auto& line : sink_.lines()) EXPECT_EQ(line.find(token_like), std::string::npos) << line;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(parse_failures[i].level, telemetry::Level::warn);
    EXPECT_THAT(field(parse_failures[i], "error"), ::testing::HasSubstr("at byte"));
  }

  const auto non_utf8 = sink_.with_message("skipping a non-UTF-8 stdin line");
  ASSERT_EQ(non_utf8.size(), 1u);
  EXPECT_EQ(field(non_utf8[0], "error"), "stream did not contain valid UTF-8");
  EXPECT_EQ(sink_.count("missing or invalid session_id field in stdin message"), 5u);
}

// A member named twice is still one JSON value: the last one counts.
TEST_F(ControlLoopTest, ALineThatNamesAMemberTwiceTakesTheLastValue) {
  using namespace std::string_literals;
  const auto calls = serve(
      "{\"session_id\":\"a\",\"session_id\":\"b\"}\n"
      "{\"type\":\"stop\",\"type\":\"ping\",\"session_id\":\"c\"}\n"
      "{\"session_id\":\"a\",\"session_id\":\"b\"} trailing\n"
      "{\"type\":\"ping\",\"session_id\":\"x\"}\0"
      "trailing\n"
      "{\"type\":\"ping\",\"session_id\":\"y\"}\0\n"s);
  EXPECT_THAT(calls, ElementsAre("clear_stop_hold b", "ping b", "pinged b", "clear_stop_hold c", "ping c", "pinged c"));
  // Text after the value is still a parse failure.
  const auto parse_failures = sink_.with_message("failed to parse stdin JSON");
  ASSERT_EQ(parse_failures.size(), 3u);
  // A NUL after the value hides nothing: the whole line is read and refused.
  EXPECT_EQ(field(parse_failures[1], "len"),
            std::to_string(std::string("{\"type\":\"ping\",\"session_id\":\"x\"}").size() + 9));
  EXPECT_EQ(field(parse_failures[2], "len"),
            std::to_string(std::string("{\"type\":\"ping\",\"session_id\":\"x\"}").size() + 1));
  const std::string trailing = "{\"session_id\":\"a\",\"session_id\":\"b\"} trailing";
  EXPECT_EQ(field(parse_failures[0], "len"), std::to_string(trailing.size()));
  EXPECT_THAT(field(parse_failures[0], "error"), ::testing::HasSubstr("at byte"));
}

TEST_F(ControlLoopTest, ModelKeyAndWorkspaceTokenOutcomes) {
  serve(
      "{\"type\":\"set_llm_key\",\"key\":\"k1\"}\n"
      "{\"type\":\"set_workspace_token\",\"token\":\"  \"}\n"
      "{\"type\":\"set_workspace_token\"}\n"
      "{\"type\":\"set_workspace_token\",\"token\":\" t2 \"}\n");
  // A blank token never reaches the token; the text goes on unchanged.
  EXPECT_THAT(targets_.calls, ElementsAre("set_llm_key k1", "set_workspace_token  t2 "));
  EXPECT_EQ(field(sink_.with_message("llm key refreshed").at(0), "generation"), "1");
  EXPECT_EQ(sink_.count("set_workspace_token without a token"), 2u);
  EXPECT_EQ(field(sink_.with_message("workspace token refreshed").at(0), "generation"), "3");

  targets_.calls.clear();
  targets_.llm_answer = base::fail("empty llm key");
  base::Error refused("invalid metadata value");
  refused.context("WORKSPACE_TOKEN contains invalid gRPC metadata characters");
  targets_.token_answer = base::fail(refused);
  serve("{\"type\":\"set_llm_key\"}\n{\"type\":\"set_workspace_token\",\"token\":\"bad\"}\n");
  EXPECT_THAT(targets_.calls, ElementsAre("set_llm_key ", "set_workspace_token bad"));
  EXPECT_EQ(field(sink_.with_message("failed to apply refreshed llm key").at(0), "error"), "empty llm key");
  EXPECT_EQ(field(sink_.with_message("failed to apply refreshed workspace token").at(0), "error"),
            "WORKSPACE_TOKEN contains invalid gRPC metadata characters: invalid metadata value");
}

TEST_F(ControlLoopTest, GitStatusIsStartedWithEmptyTextsForMissingMembers) {
  serve(
      "{\"type\":\"git_status\"}\n{\"type\":\"git_status\",\"request_id\":\"r\",\"session_id\":\"s\",\"project_id\":\"p\"}\n");
  EXPECT_THAT(targets_.calls, ElementsAre("git_status //", "git_status r/s/p"));
}

// A git status is handed over without the reader waiting for the loop: a
// loop held busy does not stop the reader from getting through a burst of
// them (and to a ping behind it), and the loop still takes them in order.
TEST_F(ControlLoopTest, GitStatusLinesAreHandedOverWithoutWaitingForTheLoop) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(loop_.executor(), [released] { released.wait(); });
  std::string input;
  for (const char* id : {"a", "b", "c"}) {
    input += std::string("{\"type\":\"git_status\",\"request_id\":\"") + id + "\"}\n";
  }
  auto reading = std::async(std::launch::async, [&] { read_all(input); });
  // Only a bound against a reader that waits for the loop after all.
  const bool read_while_busy = reading.wait_for(30s) == std::future_status::ready;
  release.set_value();
  reading.get();
  drain();
  EXPECT_TRUE(read_while_busy);
  EXPECT_THAT(targets_.calls, ElementsAre("git_status a//", "git_status b//", "git_status c//"));
}

// Handed over without waiting, a git status still comes before the commands
// after it, and after those before it.
TEST_F(ControlLoopTest, GitStatusKeepsItsPlaceAmongTheOtherCommands) {
  const auto calls = serve(
      "{\"type\":\"ping\",\"session_id\":\"a\"}\n"
      "{\"type\":\"git_status\",\"request_id\":\"g1\"}\n"
      "{\"type\":\"stop\",\"session_id\":\"a\"}\n"
      "{\"type\":\"git_status\",\"request_id\":\"g2\"}\n"
      "{\"type\":\"git_status\",\"request_id\":\"g3\"}\n"
      "{\"type\":\"ping\",\"session_id\":\"b\"}\n");
  EXPECT_THAT(calls, ElementsAre("clear_stop_hold a", "ping a", "pinged a", "git_status g1//", "stop a", "stopped a",
                                 "git_status g2//", "git_status g3//", "clear_stop_hold b", "ping b", "pinged b"));
}

TEST_F(ControlLoopTest, EndOfInputAtOnceServesNothing) {
  EXPECT_THAT(serve(""), IsEmpty());
  EXPECT_THAT(sink_.records(), IsEmpty());
}

}  // namespace
}  // namespace stdin_agent
