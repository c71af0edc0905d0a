/*
 * Drives the hook against a scripted manager: tests queue replies for RevealPii and ProtectPii,
 * pass a call through on_tool_call and its result through on_tool_outcome, then check the answers,
 * the requests sent and the recorded spans. Both steps must use the same call id, because the hook
 * protects only results of calls whose arguments it rewrote. revealed_write performs the first
 * step for tests about the second. One test also runs the rewritten command in a real shell.
 */
#include "agent/pii/reveal_hook.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/history/truncate.h"
#include "agent/pii/placeholders.h"
#include "config/test_env.h"
#include "runtime/testing.h"
#include "telemetry/capture_sink.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"

extern char** environ;

namespace agent::pii {
namespace {

using test_support::FakeWorkspaceManager;
using test_support::Reply;

// What a span received, kept after the span itself is gone. An empty error means none was set.
struct RecordedSpan {
  std::string kind;
  std::string name;
  std::map<std::string, uint64_t> meta;
  std::string error;
  bool closed = false;
};

// Hands the hook spans that write into records owned here, so a test can read them once the hook
// has dropped the spans.
class RecordingTrace final : public TraceSpans {
 public:
  class Open final : public Span {
   public:
    explicit Open(RecordedSpan& s) : s_(s) {}
    // The hook ends a span by destroying it, so this flag shows that it did not hold on to one.
    ~Open() override { s_.closed = true; }
    void meta(std::string_view key, uint64_t value) override { s_.meta[std::string(key)] = value; }
    void set_error(std::string text) override { s_.error = std::move(text); }

   private:
    // Refers to a record of the trace, which must therefore outlive the open span.
    RecordedSpan& s_;
  };
  std::unique_ptr<Span> span(std::string_view kind, std::string_view name) override {
    spans.push_back(std::make_unique<RecordedSpan>(RecordedSpan{std::string(kind), std::string(name), {}, "", false}));
    return std::make_unique<Open>(*spans.back());
  }
  // Held by pointer so that a record keeps its address when the vector grows; an open span still
  // refers to it.
  std::vector<std::unique_ptr<RecordedSpan>> spans;
};

// A RevealPii answer from placeholder to value. An empty map makes the hook let the call go on
// unchanged.
proto::RevealPiiResponse revealed(std::map<std::string, std::string> values) {
  proto::RevealPiiResponse r;
  for (auto& [k, v] : values) (*r.mutable_values())[k] = v;
  return r;
}

// A ProtectPii answer. The hook pairs texts with what it sent by position, and takes an empty list
// to mean that nothing needs replacing.
proto::PiiTextsResponse texts(std::vector<std::string> items) {
  proto::PiiTextsResponse r;
  for (auto& t : items) r.add_texts(t);
  return r;
}

class PiiRevealHookTest : public ::testing::Test {
 protected:
  PiiRevealHookTest() {
    env_.set("SECURE", "0");
    trace_ = std::make_shared<RecordingTrace>();
    hook_ = std::make_unique<PiiRevealHook>(test_support::fake_manager_client(fake_), trace_);
  }

  // Runs the coroutine to its end and returns its answer. The scratchpad is new each time, so what
  // links a call to its outcome is the hook's own set of ids.
  llm::ToolCallAnswer dispatch(const llm::ToolCallDispatch& call) {
    return runtime::testing::run([&]() -> runtime::Task<llm::ToolCallAnswer> {
      llm::Scratchpad pad;
      llm::RunContext ctx{pad};
      co_return co_await hook_->on_tool_call(ctx, call);
    });
  }

  // Gives the hook a result for `call`; nullopt means that the tool's output stands as it is.
  llm::ToolOutcomeAnswer outcome(const llm::ToolCallDispatch& call, llm::ToolOutput output) {
    return runtime::testing::run([&]() -> runtime::Task<llm::ToolOutcomeAnswer> {
      llm::Scratchpad pad;
      llm::RunContext ctx{pad};
      co_return co_await hook_->on_tool_outcome(ctx, llm::ToolCallOutcome{call, output});
    });
  }

  // Dispatches a `write` call whose arguments the manager reveals, so its
  // outcome is one the hook protects.
  llm::ToolCallDispatch revealed_write(std::string id = "call-1") {
    // Tests that loop pass a new id for each round, so that one round's entry cannot stand in for
    // another's.
    llm::ToolCallDispatch call{std::move(id), "write", R"({"path":"a.txt","to":"<<email::qm7wfb>>"})"};
    fake_.push("RevealPii", Reply::message(revealed({{"<<email::qm7wfb>>", "ann@example.com"}})));
    auto answer = dispatch(call);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(answer.kind, llm::ToolCallAnswer::Kind::RewriteArguments);
    return call;
  }

  // Lists the texts of all ProtectPii requests so far, across calls, so a test with several rounds
  // compares counts or looks at the last entry.
  std::vector<std::string> protect_requests() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests_as<proto::PiiTextsRequest>("ProtectPii")) {
      for (const auto& t : r.texts()) out.push_back(t);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the hook goes before the fake manager that its
  // client was made from.
  config::test::ScopedEnv env_;
  FakeWorkspaceManager fake_;
  std::shared_ptr<RecordingTrace> trace_;
  std::unique_ptr<PiiRevealHook> hook_;
};

TEST_F(PiiRevealHookTest, RevealsWriteArgumentsAndProtectsTheResult) {
  // The manager answers for only one of the two placeholders; "cc" must reach the tool as the
  // model wrote it.
  llm::ToolCallDispatch call{"call-1", "write", R"({"path":"a.txt","to":"<<email::qm7wfb>>","cc":"<<email::zzz>>"})"};
  fake_.push("RevealPii", Reply::message(revealed({{"<<email::qm7wfb>>", "ann@example.com"}})));
  auto answer = dispatch(call);
  ASSERT_EQ(answer.kind, llm::ToolCallAnswer::Kind::RewriteArguments);
  EXPECT_EQ(answer.text, R"({"path":"a.txt","to":"ann@example.com","cc":"<<email::zzz>>"})");
  auto sent = fake_.requests_as<proto::PiiTextsRequest>("RevealPii");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].texts_size(), 1);
  // The request carries the whole argument text as one item, not the separate tokens.
  EXPECT_EQ(sent[0].texts(0), call.arguments);
  EXPECT_TRUE(hook_->revealed_calls().contains("call-1"));

  fake_.push("ProtectPii", Reply::message(texts({"wrote to <<email::qm7wfb>>"})));
  auto replaced = outcome(call, llm::ToolOutput::text("wrote to ann@example.com"));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(*replaced, (std::vector<llm::ToolResultContent>{llm::TextPart{"wrote to <<email::qm7wfb>>"}}));
  EXPECT_EQ(protect_requests(), std::vector<std::string>{"wrote to ann@example.com"});
  // The outcome uses up the id, so a second outcome with the same id would pass unprotected unless
  // a new reveal came first.
  EXPECT_FALSE(hook_->revealed_calls().contains("call-1"));

  ASSERT_EQ(trace_->spans.size(), 2u);
  EXPECT_EQ(trace_->spans[0]->kind, "pii_reveal");
  EXPECT_EQ(trace_->spans[0]->name, "write");
  // Counts the values the manager returned, so it is 1 although the arguments hold two
  // placeholders.
  EXPECT_EQ(trace_->spans[0]->meta["values"], 1u);
  EXPECT_TRUE(trace_->spans[0]->closed);
  EXPECT_EQ(trace_->spans[1]->kind, "pii_protect");
  // The size of the text as sent: 9 bytes of "wrote to " and 15 of the address make 24.
  EXPECT_EQ(trace_->spans[1]->meta["bytes"], std::string("wrote to ann@example.com").size());
}

TEST_F(PiiRevealHookTest, CallsThatNeedNoRevealMakeNoRpc) {
  // The first four keep their placeholders because of the tool or its provider, c5 has none to
  // reveal, and c6 has one but lacks its closing brace, so it does not parse.
  const llm::ToolCallDispatch calls[] = {
      {"c1", "search_memory", R"({"query":"<<email::qm7wfb>>"})"},
      {"c2", "dispatch_subagents", R"({"tasks":[{"prompt":"<<email::qm7wfb>>"}]})"},
      {"c3", "run_tool", R"({"provider":"slack","input":{"to":"<<email::qm7wfb>>"}})"},
      {"c4", "run_tool", R"({"provider":"mcp","input":{"to":"<<email::qm7wfb>>"}})"},
      {"c5", "write", R"({"path":"a.txt","content":"no placeholder"})"},
      {"c6", "write", R"({"to":"<<email::qm7wfb>>")"},  // not JSON
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.call_id);
    auto answer = dispatch(call);
    EXPECT_EQ(answer.kind, llm::ToolCallAnswer::Kind::Continue);
    // The result holds an address, yet it passes: no value was revealed for this call, so its id
    // is not in the set.
    EXPECT_FALSE(outcome(call, llm::ToolOutput::text("ann@example.com")).has_value());
  }
  EXPECT_EQ(fake_.attempts("RevealPii"), 0u);
  EXPECT_EQ(fake_.attempts("ProtectPii"), 0u);
  EXPECT_TRUE(trace_->spans.empty());
}

TEST_F(PiiRevealHookTest, McpProviderGetsRealValues) {
  // The token is both a key and a value here, and the provider's "mcp_" prefix is what lets
  // run_tool receive real values.
  llm::ToolCallDispatch call{"c1", "run_tool", R"({"provider":"mcp_github","input":{"<<name::k3>>":"<<name::k3>>"}})"};
  fake_.push("RevealPii", Reply::message(revealed({{"<<name::k3>>", "Ann"}})));
  auto answer = dispatch(call);
  ASSERT_EQ(answer.kind, llm::ToolCallAnswer::Kind::RewriteArguments);
  EXPECT_EQ(answer.text, R"({"provider":"mcp_github","input":{"Ann":"Ann"}})");
}

TEST_F(PiiRevealHookTest, EmptyRevealAnswerLeavesTheCallUnchangedAndUnprotected) {
  llm::ToolCallDispatch call{"c1", "write", R"({"to":"<<email::qm7wfb>>"})"};
  // The RPC succeeds but knows none of the placeholders. The id is then not recorded, which is why
  // the outcome below causes no ProtectPii request.
  fake_.push("RevealPii", Reply::message(revealed({})));
  EXPECT_EQ(dispatch(call).kind, llm::ToolCallAnswer::Kind::Continue);
  // The span opens before the request, so even an empty answer leaves one, with a count of 0.
  EXPECT_EQ(trace_->spans.at(0)->meta["values"], 0u);
  EXPECT_FALSE(outcome(call, llm::ToolOutput::text("x")).has_value());
  EXPECT_EQ(fake_.attempts("ProtectPii"), 0u);
}

TEST_F(PiiRevealHookTest, FailedRevealSkipsTheCall) {
  telemetry::CaptureSink sink;
  llm::ToolCallDispatch call{"c1", "write", R"({"to":"<<email::qm7wfb>>"})"};
  fake_.push("RevealPii", Reply::status(grpc::StatusCode::PERMISSION_DENIED, "no access"));
  auto answer = dispatch(call);
  ASSERT_EQ(answer.kind, llm::ToolCallAnswer::Kind::Skip);
  // The model reads only the fixed text; the status message goes to the log and the span.
  EXPECT_EQ(answer.text, kRevealFailedText);
  // A skipped call must leave no id behind, since its arguments never carried a value.
  EXPECT_FALSE(hook_->revealed_calls().contains("c1"));
  ASSERT_EQ(sink.count("could not reveal PII placeholders"), 1u);
  EXPECT_NE(trace_->spans.at(0)->error.find("no access"), std::string::npos);
}

// The command runs in a real shell: the value reaches the child through its
// environment and never appears in the command text.
TEST_F(PiiRevealHookTest, BashGetsEnvironmentReferences) {
  // Holds spaces, both kinds of quotes, a semicolon and two forms of command substitution, so
  // splicing it into the command would break the quoting or run something.
  const std::string value = "Ann \"O'Neil\" $(touch /tmp/pwned); `id`";
  // Uses one placeholder in double quotes, in single quotes and bare. printf repeats its format
  // for each argument, so every argument is printed with a '|' after it: one, one, and five words
  // from the bare use.
  llm::ToolCallDispatch call{"c1", "bash",
                             R"({"command":"printf '%s|' \"<<name::a1>>\" '<<name::a1>>' <<name::a1>>"})"};
  fake_.push("RevealPii", Reply::message(revealed({{"<<name::a1>>", value}})));
  auto answer = dispatch(call);
  ASSERT_EQ(answer.kind, llm::ToolCallAnswer::Kind::RewriteArguments);
  base::Json args = base::Json::parse(answer.text);
  const std::string command = args["command"];
  // All three uses share number 1 because they are the same placeholder, and the quotes around
  // them stay as written.
  EXPECT_EQ(command, R"(printf '%s|' "${NIVRA_PII_1}" '${NIVRA_PII_1}' ${NIVRA_PII_1})");
  EXPECT_EQ(command.find("Ann"), std::string::npos);
  ASSERT_EQ(args[std::string(kEnvironmentArgument)], (base::Json{{"NIVRA_PII_1", value}}));

  // What the bash tool does with the member: the variables join the child's
  // environment, the command runs as written.
  std::vector<std::string> env_items = {"PATH=/usr/bin:/bin"};
  for (auto& [name, v] : args[std::string(kEnvironmentArgument)].items())
    env_items.push_back(name + "=" + v.get<std::string>());
  // Pointers are taken only after env_items is complete, since a later push_back could move the
  // strings they point into.
  std::vector<char*> envp;
  for (auto& e : env_items) envp.push_back(e.data());
  // posix_spawn finds the end of the environment by this null pointer.
  envp.push_back(nullptr);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, and its copy of the read end is
  // closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // argv takes pointers to mutable characters, hence the local strings instead of literals.
  std::string sh = "/bin/sh", dash_c = "-c";
  std::string cmd = command;
  char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end is closed by now; were it open, the read loop would wait forever for
  // the end of the output.
  std::string printed;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Quoted: the value whole; single quotes: the literal reference; bare:
  // split into words, but never run.
  EXPECT_EQ(printed, value + "|${NIVRA_PII_1}|Ann|\"O'Neil\"|$(touch|/tmp/pwned);|`id`|");
  // The file would appear if the shell had run the substitution inside the value.
  EXPECT_FALSE(std::filesystem::exists("/tmp/pwned"));
  EXPECT_TRUE(hook_->revealed_calls().contains("c1"));
}

TEST_F(PiiRevealHookTest, SizeRulesAtTheirLimits) {
  struct Row {
    const char* label;
    std::string result;
    std::string sent;  // what ProtectPii receives
    size_t images;     // image parts in the replaced result
  };
  // The limit is inclusive: 262,144 bytes go out whole, and one more byte triggers the cut.
  const std::string exact(kProtectWholeMaxBytes, 'a');
  const std::string over(kProtectWholeMaxBytes + 1, 'a');
  // 299,011 characters put the text over the limit. With the image replaced by its marker only 36
  // bytes remain, so no cut follows.
  const std::string png = "iVBORw0KGgo" + std::string(299'000, 'A');
  // "<<x>>" has no "::" and is not a placeholder; it checks that text around the image survives.
  const std::string with_image = "shot of <<x>>: data:image/png;base64," + png + " done";
  const Row rows[] = {
      {"exactly the limit is protected whole", exact, exact, 0},
      {"one byte more is cut", over, history::truncate_tool_result(over, kProtectCutBytes), 0},
      {"a large result with an inline image loses the image, not its protection", with_image,
       "shot of <<x>>: [image attached] done", 1},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    auto call = revealed_write("call-" + std::to_string(++n));
    // The reply differs from what was sent, so the hook has to return a replaced result in each
    // row.
    fake_.push("ProtectPii", Reply::message(texts({"protected"})));
    // Requests pile up over the rows, so each row checks that it added exactly one.
    size_t before = protect_requests().size();
    auto replaced = outcome(call, llm::ToolOutput::text(r.result));
    auto sent = protect_requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().size(), r.sent.size());
    // EXPECT_TRUE on the comparison keeps a failure from printing a quarter of a megabyte; the
    // sizes above give the hint instead.
    EXPECT_TRUE(sent.back() == r.sent);
    ASSERT_TRUE(replaced.has_value());
    // An image taken out comes back as its own part right after the protected text, so nothing of
    // the result is lost.
    ASSERT_EQ(replaced->size(), 1 + r.images);
    EXPECT_EQ(std::get<llm::TextPart>((*replaced)[0]).text, "protected");
    if (r.images) {
      const auto& image = std::get<llm::ImagePart>((*replaced)[1]);
      EXPECT_EQ(image.mime_type, "image/png");
      EXPECT_EQ(image.data, png);
    }
  }
}

TEST_F(PiiRevealHookTest, ProtectAnswersThatKeepTheResult) {
  struct Row {
    const char* label;
    Reply reply;
  };
  // Both answers mean that nothing was replaced: the same text back, or no texts at all. The hook
  // then returns nullopt instead of a copy.
  const Row rows[] = {
      {"unchanged text", Reply::message(texts({"ann@example.com wrote"}))},
      {"empty list", Reply::message(texts({}))},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    auto call = revealed_write("call-" + std::to_string(++n));
    fake_.push("ProtectPii", r.reply);
    EXPECT_FALSE(outcome(call, llm::ToolOutput::text("ann@example.com wrote")).has_value());
  }
  // Confirms that both rows did ask the manager and did not pass just because the hook skipped
  // them.
  EXPECT_EQ(fake_.attempts("ProtectPii"), 2u);
}

TEST_F(PiiRevealHookTest, FailedProtectWithholdsTheResult) {
  telemetry::CaptureSink sink;
  // The second is a successful RPC with two texts for the one sent. Such an answer cannot be
  // paired by position, so it counts as a failure too.
  const Reply failures[] = {
      Reply::status(grpc::StatusCode::PERMISSION_DENIED, "protect refused"),
      Reply::message(texts({"one", "two"})),  // not one text per text sent
  };
  int n = 0;
  for (const Reply& failure : failures) {
    auto call = revealed_write("call-" + std::to_string(++n));
    fake_.push("ProtectPii", failure);
    auto replaced = outcome(call, llm::ToolOutput::text("ann@example.com wrote"));
    ASSERT_TRUE(replaced.has_value());
    // The notice replaces the whole content; no part of the original result comes through.
    EXPECT_EQ(*replaced, (std::vector<llm::ToolResultContent>{llm::TextPart{std::string(kProtectFailedText)}}));
  }
  EXPECT_EQ(sink.count("could not protect PII in tool result"), 2u);
  // The last span belongs to the second failure, whose message the hook builds itself from the two
  // counts.
  EXPECT_NE(trace_->spans.back()->error.find("answered 2 texts for 1"), std::string::npos);
}

// Every text of a revealed call's result is protected, also beside an image
// or JSON; images stay, empty texts need no RPC.
TEST_F(PiiRevealHookTest, MixedResultsProtectEveryText) {
  auto call = revealed_write("call-1");
  llm::ToolOutput output;
  // Of the four parts only the first and third are sent, so the second answer must land on part 2,
  // not on part 1 where the image is.
  output.content = {llm::TextPart{"ann@example.com"}, llm::ImagePart{"image/png", "iVBORw0KGgo", ""},
                    llm::JsonPart{base::Json{{"to", "ann@example.com"}}}, llm::TextPart{""}};
  fake_.push("ProtectPii", Reply::message(texts({"<<email::qm7wfb>>", R"({"to":"<<email::qm7wfb>>"})"})));
  auto replaced = outcome(call, output);
  ASSERT_TRUE(replaced.has_value());
  // The JSON part returns as JSON because its protected text still parses, and the image and the
  // empty text keep their places.
  EXPECT_EQ(*replaced, (std::vector<llm::ToolResultContent>{
                           llm::TextPart{"<<email::qm7wfb>>"}, llm::ImagePart{"image/png", "iVBORw0KGgo", ""},
                           llm::JsonPart{base::Json{{"to", "<<email::qm7wfb>>"}}}, llm::TextPart{""}}));
  EXPECT_EQ(protect_requests(), (std::vector<std::string>{"ann@example.com", R"({"to":"ann@example.com"})"}));

  auto empty_call = revealed_write("call-2");
  // With only an empty text nothing is left to send, so the count below stays at the one request
  // of the first call.
  EXPECT_FALSE(outcome(empty_call, llm::ToolOutput::text("")).has_value());
  EXPECT_EQ(fake_.attempts("ProtectPii"), 1u);
}

}  // namespace
}  // namespace agent::pii
