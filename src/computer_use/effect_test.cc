// Window fingerprints and their uses: the summary of a change, the table's
// freshness and bound, and, against the fake computer-use host, the effect
// check after an action, the stability wait, the `wait` action and a click
// that climbs the recovery ladder. Waits run on a manual clock: every sleep
// advances it instead of passing real time.
#include "computer_use/effect.h"

#include <gtest/gtest.h>

#include <atomic>

#include "computer_use/recovery.h"
#include "computer_use/targeting.h"
#include "runtime/testing.h"
#include "tests/support/fake_computer_host.h"
#include "tests/support/scoped_env_var.h"

namespace computer_use {
namespace {

using base::Json;
using std::chrono::milliseconds;
using test_support::FakeComputerHost;
using test_support::FakeDesktop;
using test_support::FakeElement;
using test_support::FakeWindow;

Json J(std::string_view text) { return Json::parse(text); }

// Builds a fingerprint in field order: title, focus, hash, element count. Hash and count are set
// apart from each other, so a case can change one while the other stays, which a real window
// rarely allows.
WindowFingerprint fp(std::string title, std::string focus, uint64_t hash, uint64_t count) {
  return WindowFingerprint{std::move(title), std::move(focus), hash, count};
}

// The expected texts fix the order of the parts: title, then element count, then focus. A title or
// focus that becomes empty is not named. When no part applies, the generic labels/values/positions
// text is used, even where the hash is the same on both sides, as in the case that goes from title
// "a" to none.
TEST(WindowFingerprint, DiffSummarySaysWhatChanged) {
  const struct {
    WindowFingerprint before, after;
    const char* want;
  } cases[] = {
      {fp("Inbox", "", 1, 3), fp("Outbox", "", 2, 5), R"(window title -> "Outbox", 2 elements added)"},
      {fp("a", "", 1, 12), fp("a", "", 2, 9), "3 elements removed"},
      {fp("a", "", 1, 3), fp("a", "", 2, 3), "element labels/values/positions changed"},
      {fp("a", "", 1, 3), fp("", "", 1, 3), "element labels/values/positions changed"},
      {fp("a", "AXButton \"Go\"", 1, 3), fp("a", "", 1, 3), "element labels/values/positions changed"},
      {fp("a", "", 1, 3), fp("a", "AXTextField \"Name\"", 1, 3), R"(focus -> AXTextField "Name")"},
      {fp("a", "x", 1, 3), fp("Say \"hi\"\n", "AXButton", 2, 4),
       R"(window title -> "Say \"hi\"\n", 1 elements added, focus -> AXButton)"},
  };
  // The wanted text doubles as the case name in a failure message. A count change is the plain
  // difference, so 3 to 5 reads "2 elements added" and 12 to 9 reads "3 elements removed"; the
  // noun stays plural for 1 as well.
  for (const auto& c : cases) EXPECT_EQ(diff_summary(c.before, c.after), c.want) << c.want;
}

TEST(WindowFingerprint, StoredOnesAreFreshForFiveSecondsInclusive) {
  // The manual clock only supplies a starting instant. The table functions take their time as an
  // argument, so the test moves through time by adding offsets to t0 and needs no connection.
  const base::SteadyTime t0 = base::ManualClock().now();
  const WindowKey key{42, "7"};
  const struct {
    std::chrono::nanoseconds read_after;
    bool fresh;
  } cases[] = {
      {std::chrono::seconds(0), true},
      {std::chrono::seconds(5), true},
      {std::chrono::milliseconds(5001), false},
      {std::chrono::seconds(-3), true},  // a clock reading before the store
  };
  // A table per case keeps one case's entry from deciding the next. The limit is inclusive: an age
  // of exactly 5 s is still fresh and 5001 ms is not, while a negative age counts as fresh.
  for (const auto& c : cases) {
    HostTables tables;
    store_fingerprint(tables, key, fp("t", "", 1, 1), t0);
    EXPECT_EQ(stored_fingerprint(tables, key, t0 + c.read_after).has_value(), c.fresh) << c.read_after.count();
    // a stale entry stays until it is replaced or pushed out
    EXPECT_EQ(tables.fingerprints.size(), 1u);
  }
  HostTables tables;
  store_fingerprint(tables, key, fp("t", "", 1, 1), t0);
  forget_fingerprint(tables, key);
  // Read at the instant of the store, when the entry would have been fresh, so an empty answer can
  // only come from the forgetting and not from age.
  EXPECT_FALSE(stored_fingerprint(tables, key, t0).has_value());
  forget_fingerprint(tables, key);  // forgetting nothing is fine
}

// Eviction goes by the instant of the latest store, not by key and not by first insertion. The
// steps separate these: the window evicted first has neither the smallest nor the largest key, and
// a refreshed window outlives one first stored after it.
TEST(WindowFingerprint, ThirtyThirdWindowPushesOutTheOldestStore) {
  const base::SteadyTime t0 = base::ManualClock().now();
  HostTables tables;
  // Stored out of key order, so the oldest is not the smallest key.
  for (int i = 0; i < 32; ++i) {
    // The shift by 5 wraps around: window 0 is stored at 5 ms, window 26 at 31 ms, window 27 at 0
    // ms, window 28 at 1 ms and window 31 at 4 ms.
    store_fingerprint(tables, WindowKey{i, "w"}, fp("t", "", 0, 0), t0 + milliseconds((i + 5) % 32));
  }
  // window 27 was stored at t0 + 0 ms; re-storing a window refreshes its instant
  store_fingerprint(tables, WindowKey{28, "w"}, fp("u", "", 0, 0), t0 + milliseconds(40));
  // Still 32 after 33 stores, because storing under a known key replaces its entry and pushes
  // nothing out.
  ASSERT_EQ(tables.fingerprints.size(), 32u);
  store_fingerprint(tables, WindowKey{99, "w"}, fp("t", "", 0, 0), t0 + milliseconds(50));
  EXPECT_EQ(tables.fingerprints.size(), 32u);
  EXPECT_FALSE(tables.fingerprints.contains(WindowKey{27, "w"}));
  store_fingerprint(tables, WindowKey{100, "w"}, fp("t", "", 0, 0), t0 + milliseconds(51));
  // next oldest: window 28 was first stored at 1 ms but refreshed at 40 ms
  EXPECT_TRUE(tables.fingerprints.contains(WindowKey{28, "w"}));
  // Window 29 was stored at (29 + 5) % 32 = 2 ms. With 27 gone and 28 moved to 40 ms, that is the
  // oldest instant left, so window 100 takes its place.
  EXPECT_FALSE(tables.fingerprints.contains(WindowKey{29, "w"}));
  EXPECT_TRUE(stored_fingerprint(tables, WindowKey{100, "w"}, t0 + milliseconds(51)).has_value());
}

// "until" is matched without regard to case or surrounding blanks, and "stable" wins even when no
// window is named. An unknown word or a non-string value falls back to whether the arguments name
// a window, which takes a whole-number pid and a window_id that is not blank. Arguments that are
// not an object ask for nothing.
TEST(WaitAction, WantsAStabilityWaitWhenAskedOrWhenItNamesAWindow) {
  const struct {
    const char* args;
    bool stable;
  } cases[] = {
      {R"({"until":" Stable "})", true},
      {R"({"until":"stable","pid":1,"window_id":2})", true},
      {R"({"until":"DURATION","pid":1,"window_id":2})", false},
      {R"({"pid":1,"window_id":2})", true},
      {R"({"pid":1,"window_id":"  "})", false},
      {R"({"pid":1.5,"window_id":2})", false},
      {R"({"until":"soon","pid":1,"window_id":"w"})", true},
      {R"({"until":7,"pid":1,"window_id":"w"})", true},
      {R"({"until":"forever"})", false},
      {R"({})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wants_stability_wait(J(c.args)), c.stable) << c.args;
}

// The fake host with one window, and a connection to it whose sleeps only
// advance a manual clock.
struct Rig {
  // Window reads are bounded generously, so a slow machine does not turn a
  // read into a missing sample; the cases about late reads set their own.
  test_support::ScopedEnvVar read_bound;
  FakeComputerHost host;
  base::ManualClock clock;
  // The requested length of each sleep, in order. Tests compare it exactly, which shows how often
  // the code under test waited as well as how long.
  std::vector<base::Nanos> slept;
  // Declared after the clock and the sleep log because its sleep callback uses both; members are
  // destroyed in reverse order, so the rig lets go of the transport first.
  std::shared_ptr<ComputerHttpMcpTransport> transport;
  // Names the one window set up in the constructor. The key holds the window id as text although
  // the fake window has the number 7, and the host calls made from the key send it as the string
  // "7".
  const WindowKey key{42, "7"};

  // The bound is given in milliseconds as text, since it travels through an environment variable.
  // A test of late reads passes a small one, such as "100".
  explicit Rig(std::string read_bound_ms = "30000")
      : read_bound("NIVRA_COMPUTER_EFFECT_TIMEOUT_MS", std::move(read_bound_ms)) {
    // The sleep callback captures this rig's address, so a rig has to stay where it was built and
    // must not be copied or moved.
    transport = ComputerHttpMcpTransport::with_endpoint(BridgeEndpoint{host.url(), host.token()}, std::nullopt, clock,
                                                        [this](base::Nanos d) -> runtime::Task<void> {
                                                          // The sleep finishes without suspending: it records
                                                          // the length and moves the clock, so code that
                                                          // measures elapsed time sees exactly the sum of its
                                                          // sleeps unless something else advances the clock.
                                                          slept.push_back(d);
                                                          clock.advance(d);
                                                          co_return;
                                                        });
    host.with_desktop([](FakeDesktop& d) {
      FakeWindow w;
      w.pid = 42;
      w.window_id = 7;
      w.title = "Inbox";
      w.app_name = "Mail";
      FakeElement send;
      send.index = 1;
      send.role = "AXButton";
      send.label = "Send";
      send.frame = J(R"({"x":10,"y":10,"w":80,"h":30})");
      // Looks the window up again through the desktop it is handed. The local `w` is moved away at
      // the end of this setup, so a captured pointer to it would dangle by the time of a click.
      send.on_click = [](FakeDesktop& desktop) {
        FakeWindow* mail = desktop.window(42, 7);
        mail->title = "Outbox";
        // Indexes 2 and 3 are free between Send (1) and the later controls (4 and 5). The two rows
        // take the window from 3 to 5 elements, which the effect summaries report as "2 elements
        // added".
        for (int64_t i : {2, 3}) {
          FakeElement sent;
          sent.index = i;
          sent.role = "AXRow";
          sent.label = "sent " + std::to_string(i);
          mail->elements.push_back(sent);
        }
      };
      FakeElement dead;  // a control that does nothing when clicked
      dead.index = 4;
      dead.role = "AXButton";
      dead.label = "Archive";
      // Spans x 100 to 180 and y 10 to 40, clear of Send at x 10 to 90, so a click at (120, 20)
      // hits this control and one at (20, 20) hits Send.
      dead.frame = J(R"({"x":100,"y":10,"w":80,"h":30})");
      FakeElement field;  // typing changes only its value
      field.index = 5;
      field.role = "AXTextField";
      field.label = "To";
      field.frame = J(R"({"x":10,"y":100,"w":300,"h":30})");
      w.elements = {send, dead, field};
      w.focused = 4;  // so a click on the dead control moves nothing
      d.add_window(std::move(w));
    });
  }

  // Callers have to spell out T: it cannot be deduced from a lambda, because the parameter is a
  // std::function.
  template <class T>
  T run(std::function<runtime::Task<T>()> body) {
    return runtime::testing::run(std::move(body));
  }

  // One host tool call, as the pipeline makes it.
  AttemptCall attempt() {
    // The arguments are taken by value and so live in the coroutine's frame, but `this` is read
    // from the closure. The returned call must therefore outlive the task it starts; invoking and
    // awaiting it in one expression is enough.
    return [this](std::string name, Json arguments) -> runtime::Task<base::Result<Json>> {
      Json params = Json::object();
      params["name"] = std::move(name);
      params["arguments"] = std::move(arguments);
      co_return co_await transport->rpc("tools/call", std::move(params));
    };
  }

  // Counts the test's own baseline reads and the reads answered with a scripted error too, so a
  // test that wants only the reads of one step takes a difference.
  size_t window_reads() const { return host.tool_calls("get_window_state").size(); }
};

// Passes window_id as a number, as a caller of the tool might, while the fingerprint reads send it
// as text; both reach the same fake window.
Json click_at(double x, double y) {
  Json args = Json::object();
  args["pid"] = 42;
  args["window_id"] = 7;
  args["x"] = x;
  args["y"] = y;
  return args;
}

TEST(EffectCheck, FingerprintReadsAskForNoScreenshot) {
  Rig rig;
  const auto got = rig.run<std::optional<WindowFingerprint>>([&]() -> runtime::Task<std::optional<WindowFingerprint>> {
    co_return co_await fetch_fingerprint(*rig.transport, rig.key);
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->title, "Inbox");
  EXPECT_EQ(got->element_count, 3u);
  const auto reads = rig.host.tool_calls("get_window_state");
  ASSERT_EQ(reads.size(), 1u);
  // Compared as text, so the key order and the string form of window_id are fixed along with the
  // missing screenshot.
  EXPECT_EQ(base::to_compact(reads[0].params),
            R"({"name":"get_window_state","arguments":{"pid":42,"window_id":"7","include_screenshot":false}})");
  // nothing is stored by a read
  EXPECT_TRUE(rig.transport->tables().fingerprints.empty());
}

// The six cases fail at different layers: a tool result marked as an error, an RPC error, a reply
// past the bound, a result without "elements", elements given only as text and not as structured
// content, and no host at all. The caller sees the same empty value for all of them.
TEST(EffectCheck, ReadsThatFailGiveNoFingerprint) {
  const struct {
    const char* name;
    std::function<void(FakeComputerHost&)> script;
  } cases[] = {
      {"host error",
       [](FakeComputerHost& h) {
         h.push_tool_reply("get_window_state", test_support::FakeHostReply::tool_text("no such window", true));
       }},
      {"rpc error",
       [](FakeComputerHost& h) {
         h.push_tool_reply("get_window_state", test_support::FakeHostReply::rpc_error("busy"));
       }},
      {"late reply",
       [](FakeComputerHost& h) {
         // The reply itself is complete, with a title and an element list, so only its 1500 ms
         // delay against the 100 ms bound can make the read fail.
         h.push_tool_reply(
             "get_window_state",
             test_support::FakeHostReply::result(test_support::fake_tool_result(J(R"({"elements":[],"title":"late"})")))
                 .after(milliseconds(1500)));
       }},
      {"no elements",
       [](FakeComputerHost& h) {
         h.push_tool_reply("get_window_state",
                           test_support::FakeHostReply::result(test_support::fake_tool_result(J(R"({"title":"x"})"))));
       }},
      {"no structured content",
       [](FakeComputerHost& h) {
         h.push_tool_reply("get_window_state", test_support::FakeHostReply::tool_text("{\"elements\":[]}"));
       }},
      {"host gone", [](FakeComputerHost& h) { h.stop(); }},
  };
  for (const auto& c : cases) {
    Rig rig("100");
    c.script(rig.host);
    // Real time, not the rig's clock: the host's delay is real and does not move the manual clock.
    const auto started = std::chrono::steady_clock::now();
    const auto got =
        rig.run<std::optional<WindowFingerprint>>([&]() -> runtime::Task<std::optional<WindowFingerprint>> {
          co_return co_await fetch_fingerprint(*rig.transport, rig.key);
        });
    EXPECT_FALSE(got.has_value()) << c.name;
    // Below the 1500 ms delay of the late reply, so a read that waited for the reply and then
    // dropped it would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400)) << c.name;
  }
}

// The outcome object with "checked_ms" checked and removed.
Json observed(Rig& rig, std::optional<WindowFingerprint> before, int64_t want_ms) {
  Json outcome = rig.run<Json>(
      [&]() -> runtime::Task<Json> { co_return co_await observe_effect(*rig.transport, rig.key, before); });
  // Exact, because only the sleeps between samples move the clock: 0 when the first sample
  // decides, 300 after three samples with two pauses of 150 ms.
  EXPECT_EQ(outcome["checked_ms"], want_ms);
  EXPECT_EQ(outcome.back(), outcome["checked_ms"]);  // last key
  outcome.erase("checked_ms");
  return outcome;
}

// Reads the window without storing the result. It is a normal host call, so it shows in the
// request log and would use up a scripted reply queued before it.
std::optional<WindowFingerprint> baseline(Rig& rig) {
  return rig.run<std::optional<WindowFingerprint>>([&]() -> runtime::Task<std::optional<WindowFingerprint>> {
    co_return co_await fetch_fingerprint(*rig.transport, rig.key);
  });
}

// Checks both layers: the call has to come back, and the tool result in it must not be marked as
// an error. The function returns void because the ASSERT macros need that; a failed one leaves
// this function but not the calling test.
void act(Rig& rig, const char* tool, Json args) {
  const auto result = rig.run<base::Result<Json>>(
      [&]() -> runtime::Task<base::Result<Json>> { co_return co_await rig.attempt()(tool, args); });
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(rpc_result_is_error(*result)) << base::to_compact(*result);
}

// A change ends the check at the first sample. No change takes all three, at 0, 150 and 300 ms.
// Without a baseline there is nothing to compare with, so one sample is read and the answer is
// "unknown" at once.
TEST(EffectCheck, OutcomeAfterAnAction) {
  const char* const kUnchanged =
      "No AX-observable change in this window. The action may still have worked (canvas / custom-drawn UI is "
      "invisible to AX). If you expected a visible change, re-check with get_window_state (add a screenshot), or "
      "retry with delivery_mode:\"foreground\".";
  const struct {
    const char* name;
    const char* tool;
    Json args;
    bool with_baseline;
    std::string want;
    size_t want_reads;  // window reads of the check itself
    int64_t want_ms;
  } cases[] = {
      {"click that renames and adds rows", "click", click_at(20, 20), true,
       R"({"observed":"changed","summary":"window title -> \"Outbox\", 2 elements added, focus -> AXButton \"Send\""})",
       1, 0},
      {"click that changes nothing", "click", click_at(120, 20), true,
       base::to_compact(Json{{"observed", "unchanged"}, {"note", kUnchanged}}), 3, 300},
      {"typing changes only a value", "type_text", J(R"({"pid":42,"window_id":7,"element_index":5,"text":"bob"})"),
       true, R"({"observed":"changed","summary":"element labels/values/positions changed"})", 1, 0},
      {"no baseline", "click", click_at(20, 20), false,
       R"({"observed":"unknown","note":"Effect check did not complete in time; verify with get_window_state if the outcome matters."})",
       1, 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    std::optional<WindowFingerprint> before;
    if (c.with_baseline) before = baseline(rig);
    // type_text by index needs the snapshot the baseline read made
    Json args = c.args;
    if (args.contains("element_index")) {
      rig.host.with_desktop([&](FakeDesktop& d) { args["snapshot_id"] = d.last_snapshot[{42, 7}]; });
    }
    act(rig, c.tool, args);
    // Taken after the baseline and the action, so the difference below holds only the reads made
    // by the check.
    const size_t reads_before = rig.window_reads();
    EXPECT_EQ(base::to_compact(observed(rig, before, c.want_ms)), c.want) << c.name;
    EXPECT_EQ(rig.window_reads() - reads_before, c.want_reads) << c.name;
    // the last sample is the window's fingerprint now
    const auto stored = stored_fingerprint(*rig.transport, rig.key);
    // Holds for the case without a baseline as well: its single sample cannot be compared, but it
    // is stored and can serve as the baseline of a later step.
    ASSERT_TRUE(stored.has_value()) << c.name;
    EXPECT_EQ(*stored, *baseline(rig)) << c.name;
  }
}

TEST(EffectCheck, UnreadableWindowIsUnknownAfterThreeTries) {
  Rig rig;
  // Has to come before the errors are queued, or this read would take one of them and the check
  // would get a real sample on its third try.
  const auto before = baseline(rig);
  for (int i = 0; i < 3; ++i) {
    rig.host.push_tool_reply("get_window_state", test_support::FakeHostReply::rpc_error("busy"));
  }
  // A failed read does not end the check early. The pauses still happen between the tries, hence
  // 300 ms for three.
  const Json outcome = observed(rig, before, 300);
  EXPECT_EQ(outcome["observed"], "unknown");
  // One baseline read plus the three failed samples.
  EXPECT_EQ(rig.window_reads(), 4u);
  EXPECT_TRUE(rig.transport->tables().fingerprints.empty());
}

// Samples fall at 0, 250, 500 ms and so on, and a sleep that would not end before the budget is
// not started. With 600 ms the third sample is at 500 and the next would be at 750, so it stops at
// 3 samples and 0.5 s. With 3 s the twelfth is at 2750 and the next would land on 3000 exactly, so
// it is left out.
TEST(StabilityWait, SettlesWhenTwoReadsAgree) {
  const struct {
    const char* name;
    bool stored_first;    // a fresh fingerprint of the unchanged window
    bool keeps_changing;  // every read sees a new title
    bool unreadable;      // every read fails
    base::Nanos budget;
    bool want_settled;
    uint64_t want_samples;
    double want_waited;
  } cases[] = {
      {"right after a read", true, false, false, std::chrono::seconds(3), true, 1, 0.0},
      {"cold", false, false, false, std::chrono::seconds(3), true, 2, 0.25},
      {"animating, 0.6 s budget", false, true, false, milliseconds(600), false, 3, 0.5},
      {"animating, smallest budget", false, true, false, milliseconds(50), false, 1, 0.0},
      {"animating, 3 s budget", false, true, false, std::chrono::seconds(3), false, 12, 2.75},
      {"unreadable", true, false, true, std::chrono::seconds(1), false, 4, 0.75},
  };
  for (const auto& c : cases) {
    Rig rig;
    // The baseline read stores nothing by itself. Storing it here gives the first sample something
    // to agree with, so a still window settles after one read and no sleep.
    if (c.stored_first) store_fingerprint(*rig.transport, rig.key, *baseline(rig));
    if (c.keeps_changing) {
      auto reads = std::make_shared<std::atomic<int>>(0);
      // The title differs on each read while the element list stays empty, so no two successive
      // samples agree. The counter is shared with the handler, which the host keeps after this
      // block ends.
      rig.host.set_tool_handler("get_window_state", [reads](FakeDesktop&, const Json&) {
        const int n = ++*reads;
        return test_support::fake_tool_result(
            Json{{"pid", 42}, {"window_id", 7}, {"title", "frame " + std::to_string(n)}, {"elements", Json::array()}});
      });
    }
    // Stopped only after the baseline was read and stored. The failed samples leave that entry
    // alone, and at 0.75 s it is still fresh when looked up below.
    if (c.unreadable) rig.host.stop();
    const StabilityOutcome got = rig.run<StabilityOutcome>([&]() -> runtime::Task<StabilityOutcome> {
      co_return co_await poll_until_stable(*rig.transport, rig.key, c.budget);
    });
    EXPECT_EQ(got.settled, c.want_settled) << c.name;
    EXPECT_EQ(got.samples, c.want_samples) << c.name;
    EXPECT_DOUBLE_EQ(got.waited_seconds, c.want_waited) << c.name;
    // the last sleep ends before the budget runs out
    base::Nanos total{0};
    // The sum stays strictly below the budget, also in the smallest case, where 50 ms leaves no
    // room for a 250 ms sleep and nothing is slept.
    for (base::Nanos d : rig.slept) total += d;
    EXPECT_LT(total, c.budget) << c.name;
    // the settled sample, or the last one, is kept
    EXPECT_EQ(stored_fingerprint(*rig.transport, rig.key).has_value(), !c.unreadable || c.stored_first) << c.name;
  }
}

TEST(WaitAction, FixedSleepsAndStabilityWaits) {
  const std::string fixed_note =
      "Slept for a fixed duration. Pass pid + window_id to wait until the UI actually stops changing instead.";
  const struct {
    const char* args;
    bool keeps_changing;
    std::vector<base::Nanos> want_slept;
    std::string want;
  } cases[] = {
      {R"({"seconds":20})",
       false,
       {std::chrono::seconds(8)},
       R"({"success":true,"waited_seconds":8.0,"mode":"duration","note":")" + fixed_note + "\"}"},
      {R"({"seconds":0})",
       false,
       {milliseconds(50)},
       R"({"success":true,"waited_seconds":0.05,"mode":"duration","note":")" + fixed_note + "\"}"},
      {R"({"seconds":-3})",
       false,
       {milliseconds(50)},
       R"({"success":true,"waited_seconds":0.05,"mode":"duration","note":")" + fixed_note + "\"}"},
      {R"({"seconds":"2"})",
       false,
       {milliseconds(500)},
       R"({"success":true,"waited_seconds":0.5,"mode":"duration","note":")" + fixed_note + "\"}"},
      {R"("soon")",
       false,
       {milliseconds(500)},
       R"({"success":true,"waited_seconds":0.5,"mode":"duration","note":")" + fixed_note + "\"}"},
      {R"({"until":" stable ","seconds":1})",
       false,
       {std::chrono::seconds(1)},
       R"({"success":true,"waited_seconds":1.0,"mode":"duration","note":"Stability wait needs pid + window_id; slept for a fixed duration instead."})"},
      {R"({"until":"DURATION","pid":42,"window_id":7})",
       false,
       {milliseconds(500)},
       R"({"success":true,"waited_seconds":0.5,"mode":"duration","note":")" + fixed_note + "\"}"},
      {R"({"pid":42,"window_id":7})",
       false,
       {milliseconds(250)},
       R"({"success":true,"mode":"stable","settled":true,"waited_seconds":0.25,"samples":2,"budget_seconds":3.0})"},
      {R"({"pid":42,"window_id":"7","seconds":1.5,"until":"Stable"})",
       false,
       {milliseconds(250)},
       R"({"success":true,"mode":"stable","settled":true,"waited_seconds":0.25,"samples":2,"budget_seconds":1.5})"},
      {R"({"pid":42,"window_id":7,"seconds":0})",
       true,
       {},
       R"({"success":true,"mode":"stable","settled":false,"waited_seconds":0.0,"samples":1,"budget_seconds":0.05,)"
       R"("note":"Window was still changing after 0.05s. It may be loading or animating \u2014 wait again with a )"
       R"(larger `seconds` before acting on element positions."})"},
      {R"({"pid":42,"window_id":7})", true, std::vector<base::Nanos>(11, milliseconds(250)),
       R"({"success":true,"mode":"stable","settled":false,"waited_seconds":2.75,"samples":12,"budget_seconds":3.0,)"
       R"("note":"Window was still changing after 3s. It may be loading or animating \u2014 wait again with a )"
       R"(larger `seconds` before acting on element positions."})"},
      {R"({"pid":42,"window_id":7,"seconds":20})", true, std::vector<base::Nanos>(31, milliseconds(250)),
       R"({"success":true,"mode":"stable","settled":false,"waited_seconds":7.75,"samples":32,"budget_seconds":8.0,)"
       R"("note":"Window was still changing after 8s. It may be loading or animating \u2014 wait again with a )"
       R"(larger `seconds` before acting on element positions."})"},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (c.keeps_changing) {
      auto reads = std::make_shared<std::atomic<int>>(0);
      rig.host.set_tool_handler("get_window_state", [reads](FakeDesktop&, const Json&) {
        const int n = ++*reads;
        return test_support::fake_tool_result(
            Json{{"pid", 42}, {"window_id", 7}, {"title", "frame " + std::to_string(n)}, {"elements", Json::array()}});
      });
    }
    const auto got = rig.run<mcp::ToolCallResult>(
        [&]() -> runtime::Task<mcp::ToolCallResult> { co_return co_await run_wait_action(*rig.transport, J(c.args)); });
    EXPECT_FALSE(got.is_error) << c.args;
    // Compares the values alone first, so a wrong value and a wrong key order or number format
    // fail on separate lines.
    EXPECT_EQ(J(got.text), J(c.want)) << c.args;
    EXPECT_EQ(got.text, base::to_compact(J(c.want))) << c.args;
    // For an animating window with a budget of 8 s this is 31 sleeps of 250 ms, 7.75 s in all,
    // around 32 samples.
    EXPECT_EQ(rig.slept, c.want_slept) << c.args;
    // only a stability wait reads the window
    EXPECT_EQ(rig.window_reads() > 0, c.want.find(R"("mode":"stable")") != std::string::npos) << c.args;
  }
}

TEST(WaitAction, WaitedSecondsAreRoundedToMilliseconds) {
  Rig rig;
  const Json structured = J(R"({"pid":42,"window_id":7,"title":"still","elements":[]})");
  // Stores a fingerprint of the same content the handler returns, so the first sample agrees and
  // the wait ends without a sleep. The read moves the clock by about 1.2 s, well within the 5 s
  // for which the entry is fresh.
  store_fingerprint(*rig.transport, rig.key, *fingerprint_from_structured(&structured));
  // The one read takes 1.23456 s of the manual clock.
  base::ManualClock* clock = &rig.clock;
  rig.host.set_tool_handler("get_window_state", [clock, structured](FakeDesktop&, const Json&) {
    // Moves the clock while the read is under way, so the waited time has to include the reads and
    // not only the sleeps. 1.23456 s is reported as 1.235.
    clock->advance(std::chrono::microseconds(1234560));
    return test_support::fake_tool_result(structured);
  });
  const auto got = rig.run<mcp::ToolCallResult>([&]() -> runtime::Task<mcp::ToolCallResult> {
    co_return co_await run_wait_action(*rig.transport, J(R"({"pid":42,"window_id":7})"));
  });
  EXPECT_EQ(
      got.text,
      R"({"success":true,"mode":"stable","settled":true,"waited_seconds":1.235,"samples":1,"budget_seconds":3.0})");
}

// The Send button takes only clicks delivered in the foreground to the window
// in front; when `raise_fails`, the host cannot bring the window forward.
void make_send_need_the_front(Rig& rig, bool raise_fails) {
  rig.host.with_desktop([](FakeDesktop& d) { d.element(*d.window(42, 7), 1)->needs_front = true; });
  if (raise_fails) {
    // Queued for the next bring_to_front only. The scripted error answers that call, so the fake
    // window does not come forward and the click after it still misses.
    rig.host.push_tool_reply("bring_to_front",
                             test_support::FakeHostReply::tool_text("window is on another Space", true));
  }
}

TEST(ClickLadderOnTheHost, AClickThatChangesNothingClimbsBothRungs) {
  const struct {
    const char* name;
    bool raise_fails;
    std::vector<std::string> want_attempts;
    std::vector<std::string> want_calls;  // tool and delivery mode, in order
    const char* want_effect;              // nullptr: the pipeline checks no effect on a failure
  } cases[] = {
      {"lands once in front",
       false,
       {"retried with delivery_mode=foreground \u2014 failed",
        "brought window to front, retried with delivery_mode=foreground \u2014 succeeded"},
       {"click -", "click foreground", "bring_to_front -", "click foreground"},
       R"({"observed":"changed","summary":"window title -> \"Outbox\", 2 elements added, focus -> AXButton \"Send\""})"},
      {"never lands",
       true,
       {"retried with delivery_mode=foreground \u2014 failed",
        "brought window to front, retried with delivery_mode=foreground \u2014 failed"},
       {"click -", "click foreground", "bring_to_front -", "click foreground"},
       nullptr},
  };
  for (const auto& c : cases) {
    Rig rig;
    make_send_need_the_front(rig, c.raise_fails);
    const auto before = baseline(rig);
    // Drops the baseline read from the log, so the calls compared below are just the clicks and
    // the raise.
    rig.host.clear_requests();
    const Json args = click_at(20, 20);
    const LadderOutcome ladder = rig.run<LadderOutcome>([&]() -> runtime::Task<LadderOutcome> {
      // The first click is made outside the ladder, which receives its result and decides from it
      // whether to climb. Taking the value out of `first` requires that the call itself came back;
      // a tool error inside it is expected here.
      base::Result<Json> first = co_await rig.attempt()("click", args);
      co_return co_await walk_click_ladder(rig.attempt(), "click", args, std::move(*first));
    });
    EXPECT_EQ(ladder.attempts, c.want_attempts) << c.name;
    std::vector<std::string> calls;
    for (const auto& r : rig.host.requests()) {
      // "-" stands for a call without a delivery mode, which tells the plain first click from the
      // foreground retries.
      calls.push_back(r.tool + " " + r.arguments.value("delivery_mode", "-"));
      if (r.tool == "bring_to_front") {
        // The raise gets only the pid and the window id, the id as text although the click passed
        // the number 7.
        EXPECT_EQ(base::to_compact(r.arguments), R"({"pid":42,"window_id":"7"})");
      }
    }
    // Both cases make the same four calls: a raise that fails does not stop the last foreground
    // click from being sent.
    EXPECT_EQ(calls, c.want_calls) << c.name;
    if (c.want_effect == nullptr) {
      EXPECT_TRUE(rpc_result_is_error(ladder.result)) << c.name;
      const std::string text = base::to_compact(ladder.result);
      EXPECT_EQ(failed_result_hints("click", text, !ladder.attempts.empty()), kRetriesHint) << c.name;
      // Starts at -1 so that the 0 expected below can only come from the desktop's own counter:
      // three clicks were sent and none landed.
      int clicks = -1;
      rig.host.with_desktop([&](FakeDesktop& d) { clicks = d.clicks; });
      EXPECT_EQ(clicks, 0) << c.name;
      continue;
    }
    EXPECT_FALSE(rpc_result_is_error(ladder.result)) << c.name;
    // Compared with the baseline taken before the first click, so the summary covers the whole
    // climb. The change is there at the first sample, hence 0 ms.
    EXPECT_EQ(base::to_compact(observed(rig, before, 0)), c.want_effect) << c.name;
  }
}

}  // namespace
}  // namespace computer_use
