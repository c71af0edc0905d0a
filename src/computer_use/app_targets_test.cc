// What a computer step addresses and under which key and label its app is
// asked about: pids read once and only as integers, windows named through
// the window list, rows from list_apps, and the classes of apps that are
// always refused.
#include "computer_use/app_targets.h"

#include <gtest/gtest.h>

namespace computer_use {
namespace {

using Kind = CallTarget::Kind;

base::Json js(const char* text) { return base::Json::parse(text); }

TEST(CallTarget, ByActionAndArguments) {
  // A row gives the action and the arguments as JSON text, then the expected kind. The pid can be
  // left out because it is compared for Pid rows alone.
  struct Case {
    const char* action;
    const char* args;
    Kind kind;
    int64_t pid = 0;
  };
  // Surrounding spaces in an action are ignored but its case counts: " click " works, while
  // "Click" gives NoApp even with a pid. A null pid reads as absent, so click falls to the
  // frontmost app, whereas true or 1.9 is present but unreadable and gives Unusable.
  // 18446744073709551615 is 2^64-1, above the signed 64-bit maximum, and must not wrap to -1. Some
  // actions ignore a pid entirely: get_desktop_state stays Desktop, and wait and list_apps stay
  // NoApp.
  const Case cases[] = {
      {"click", R"({"pid":123})", Kind::Pid, 123},
      {" click ", R"({"pid":" 123 "})", Kind::Pid, 123},
      {"type_text", R"({"pid":"+7"})", Kind::Pid, 7},
      {"press_key", R"({"pid":-4})", Kind::Pid, -4},
      {"click", R"({})", Kind::FrontmostApp},
      {"click", R"({"pid":null})", Kind::FrontmostApp},
      {"hotkey", "null", Kind::FrontmostApp},
      {"page", R"([1])", Kind::FrontmostApp},
      // Not an integer: never guessed, never taken for the frontmost app.
      {"click", R"({"pid":1.9})", Kind::Unusable},
      {"click", R"({"pid":"12a"})", Kind::Unusable},
      {"click", R"({"pid":"1.0"})", Kind::Unusable},
      {"click", R"({"pid":true})", Kind::Unusable},
      {"click", R"({"pid":18446744073709551615})", Kind::Unusable},
      {"click", R"({"pid":"99999999999999999999"})", Kind::Unusable},
      {"browser_click", R"({})", Kind::Browser},
      {"get_browser_state", R"({"pid":5})", Kind::Pid, 5},
      {"get_window_state", R"({})", Kind::NoApp},
      {"zoom", R"({"pid":9})", Kind::Pid, 9},
      // A window names its owner: asked about, through the window list.
      {"get_window_state", R"({"window_id":"w-1"})", Kind::Window},
      {"verify_state", R"({"window_id":77})", Kind::Window},
      {"click", R"({"window_id":" w-2 "})", Kind::Window},
      {"get_window_state", R"({"window_id":"  "})", Kind::NoApp},
      {"get_desktop_state", R"({"pid":3})", Kind::Desktop},
      {"clipboard_read", "{}", Kind::Clipboard},
      {"launch_app", R"({"bundle_id":"com.apple.mail"})", Kind::LaunchApp},
      {"list_apps", R"({"pid":3})", Kind::NoApp},
      {"list_windows", "{}", Kind::NoApp},
      {"wait", R"({"pid":3})", Kind::NoApp},
      {"Click", R"({"pid":3})", Kind::NoApp},
  };
  for (const Case& c : cases) {
    // EXPECT failures do not stop the loop, so the trace carries the action and arguments to tell
    // which row failed.
    SCOPED_TRACE(std::string(c.action) + " " + c.args);
    const CallTarget t = call_target(c.action, js(c.args));
    EXPECT_EQ(t.kind, c.kind);
    if (c.kind == Kind::Pid) {
      EXPECT_EQ(t.pid, c.pid);
    }
    // The problem text is what the model gets to read, so a target that cannot be resolved must
    // come with one.
    if (c.kind == Kind::Unusable) {
      EXPECT_FALSE(t.problem.empty());
    }
  }
  // A numeric window id becomes its decimal text and a string id is trimmed. window_owner looks
  // ids up as text, so both spellings have to arrive in that one form.
  EXPECT_EQ(call_target("verify_state", js(R"({"window_id":77})")).window_id, "77");
  EXPECT_EQ(call_target("click", js(R"({"window_id":" w-2 "})")).window_id, "w-2");

  const CallTarget launch = call_target("launch_app", js(R"({"bundle_id":"  com.x  ","name":" Mail "})"));
  EXPECT_EQ(launch.bundle_id, std::optional<std::string>("com.x"));
  EXPECT_EQ(launch.name, std::optional<std::string>("Mail"));
  // A blank or non-string member ends up as no value, not as an empty string. That keeps "launch
  // with nothing" recognizable when app_target later resolves it.
  const CallTarget bare = call_target("launch_app", js(R"({"bundle_id":" ","name":3})"));
  EXPECT_FALSE(bare.bundle_id);
  EXPECT_FALSE(bare.name);
}

TEST(CallTarget, ThePidIsSentAsTheIntegerThatWasApproved) {
  EXPECT_EQ(normalize_pid(js(R"({"x":1,"pid":" 42 ","y":2})")), js(R"({"x":1,"pid":42,"y":2})"));
  // Comparing the serialized text pins what the value comparison may not show: pid keeps its place
  // between x and y and is written as 42 without quotes.
  EXPECT_EQ(base::to_compact(normalize_pid(js(R"({"x":1,"pid":" 42 ","y":2})"))), R"({"x":1,"pid":42,"y":2})");
  // What read_pid cannot accept is passed through untouched: 1.9 is neither rounded nor removed,
  // and arguments that are not an object stay as they are.
  EXPECT_EQ(normalize_pid(js(R"({"pid":1.9})")), js(R"({"pid":1.9})"));
  EXPECT_EQ(normalize_pid(js(R"([1])")), js(R"([1])"));
}

TEST(AppRows, FromListApps) {
  // Two of the seven items survive. B is not running, C has its pid as a string (accepted in step
  // arguments, but not in rows), D has none, E has a fraction, and 7 is no object. F stays because
  // only a boolean false marks an app as not running; its "yes" does not count as active, and its
  // numeric bundle id reads as empty.
  const base::Json result = js(R"({"structuredContent":{"apps":[
      {"bundle_id":"com.a","name":"A","pid":1,"active":true},
      {"bundle_id":"com.b","name":"B","pid":2,"running":false},
      {"name":"C","pid":"3"},
      {"name":"D"},
      {"name":"E","pid":4.5},
      7,
      {"bundle_id":5,"name":"F","pid":-6,"running":"no","active":"yes"}]}})");
  const std::vector<AppRow> rows = app_rows_from_list_apps(result);
  // This has to be an ASSERT: the next lines index into the vector and would read past its end if
  // rows were missing.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (AppRow{"com.a", "A", 1, true}));
  EXPECT_EQ(rows[1], (AppRow{"", "F", -6, false}));
  // A wrongly typed "apps" or a result without structuredContent gives an empty list, not an
  // error.
  EXPECT_TRUE(app_rows_from_list_apps(js(R"({"structuredContent":{"apps":{}}})")).empty());
  EXPECT_TRUE(app_rows_from_list_apps(js(R"({"content":[]})")).empty());
}

TEST(AppTargets, KeysAndLabels) {
  // The second row has no bundle id, so its key must come from its name; the third has no name, so
  // its label must come from its bundle id. Only the second is active, which makes it the answer
  // for the frontmost app.
  const std::vector<AppRow> rows = {
      {"com.apple.Mail", "Mail", 10, false},
      {"", "Über Notes", 11, true},
      {"com.x.noname", "", 12, false},
  };
  struct Case {
    const char* name;
    CallTarget target;
    std::optional<AppTarget> expected;
  };
  // The initializers are positional, in the order kind, pid, bundle id, name, so reordering the
  // fields of CallTarget would change what these cases mean.
  CallTarget pid10{Kind::Pid, 10};
  CallTarget pid99{Kind::Pid, 99};
  CallTarget pid12{Kind::Pid, 12};
  CallTarget front{Kind::FrontmostApp};
  // Bundle ids match a row regardless of case, and the key then takes the row's spelling.
  // "COM.APPLE.MAIL" and "com.apple.Mail" therefore share one remembered approval.
  CallTarget launch_ci{Kind::LaunchApp, 0, "COM.APPLE.MAIL", std::nullopt};
  CallTarget launch_new{Kind::LaunchApp, 0, "com.example.Tool", std::nullopt};
  // The bundle id decides even though the name matches the running Mail row. If the name won, this
  // launch would be asked about under Mail's key.
  CallTarget launch_named{Kind::LaunchApp, 0, "com.example.Tool", "Mail"};
  CallTarget launch_name{Kind::LaunchApp, 0, std::nullopt, "MAIL"};
  // Lower-casing for the key reaches beyond ASCII, as "Über Notes" giving "name:über notes" shows;
  // the label keeps its original case.
  CallTarget launch_unknown{Kind::LaunchApp, 0, std::nullopt, "Préview"};
  CallTarget launch_none{Kind::LaunchApp};
  const Case cases[] = {
      {"pid row", pid10, AppTarget{"com.apple.Mail", "Mail"}},
      {"pid without row", pid99, std::nullopt},
      {"row without name", pid12, AppTarget{"com.x.noname", "com.x.noname"}},
      {"frontmost", front, AppTarget{"name:über notes", "Über Notes"}},
      {"launch in other case", launch_ci, AppTarget{"com.apple.Mail", "Mail"}},
      {"launch without row", launch_new, AppTarget{"com.example.Tool", "com.example.Tool"}},
      // The model's name appears only beside the bundle id that runs.
      {"launch with a claimed name", launch_named, AppTarget{"com.example.Tool", "Mail (com.example.Tool)"}},
      {"launch by name", launch_name, AppTarget{"com.apple.Mail", "Mail"}},
      {"launch by unknown name", launch_unknown, AppTarget{"name:préview", "Préview"}},
      {"launch with nothing", launch_none, std::nullopt},
      {"desktop", CallTarget{Kind::Desktop}, AppTarget{"desktop:screen", "your screen (full-desktop screenshots)"}},
      {"clipboard", CallTarget{Kind::Clipboard}, AppTarget{"system:clipboard", "your clipboard"}},
      {"browser", CallTarget{Kind::Browser}, AppTarget{"system:browser", "your web browser"}},
      {"no app", CallTarget{Kind::NoApp}, std::nullopt},
      {"unusable", CallTarget{Kind::Unusable}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app_target(c.target, rows), c.expected);
  }
  // A single row is not taken as the frontmost app when it is not marked active.
  EXPECT_EQ(app_target(front, {{"com.a", "A", 1, false}}), std::nullopt);
}

TEST(AppTargets, WindowOwners) {
  // "dup" is claimed by pids 12 and 13, so it has no owner rather than the first one. The row for
  // "w-9" exists, but its pid is not an integer and cannot own anything.
  const base::Json windows = js(R"({"structuredContent":{"windows":[
      {"pid":10,"window_id":"w-1"},
      {"pid":11,"window_id":22},
      {"pid":12,"window_id":"dup"},
      {"pid":13,"window_id":"dup"},
      {"pid":"x","window_id":"w-9"},
      null]}})");
  EXPECT_EQ(window_owner(windows, "w-1"), std::optional<int64_t>(10));
  // The list holds the number 22 while the lookup uses "22", the same text form that call_target
  // produces.
  EXPECT_EQ(window_owner(windows, "22"), std::optional<int64_t>(11));
  EXPECT_EQ(window_owner(windows, "dup"), std::nullopt);
  EXPECT_EQ(window_owner(windows, "w-9"), std::nullopt);
  EXPECT_EQ(window_owner(windows, "w-404"), std::nullopt);
  EXPECT_EQ(window_owner(js("[]"), "w-1"), std::nullopt);
}

TEST(AppTargets, AlwaysRefusedClasses) {
  struct Case {
    AppTarget target;
    bool refused;
  };
  // Either the key or the whole label is enough: "Terminal" is refused even under an unrelated
  // bundle id. A label made of a claimed name and a bundle id, "Terminal (com.example.Tool)", does
  // not equal a refused name and passes.
  const Case cases[] = {
      {{"com.apple.Terminal", "Terminal"}, true},
      {{"com.googlecode.iterm2", "iTerm"}, true},
      {{"com.1password.1password", "1Password"}, true},
      {{"com.apple.keychainaccess", "Keychain Access"}, true},
      {{"com.apple.systempreferences", "System Settings"}, true},
      {{"ai.nivra.desktop", "Nivra"}, true},
      {{"com.apple.ScriptEditor2", "Script Editor"}, true},
      {{"com.apple.Automator", "Automator"}, true},
      {{"com.apple.shortcuts", "Shortcuts"}, true},
      {{"name:script editor", "Script Editor"}, true},
      {{"name:terminal", "Terminal"}, true},
      {{"com.example.Tool", "Terminal (com.example.Tool)"}, false},
      {{"com.example.Tool", "Terminal"}, true},
      {{"com.apple.Mail", "Mail"}, false},
      {{"desktop:screen", "your screen (full-desktop screenshots)"}, false},
      {{"name:notes", "Notes"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.key);
    std::optional<std::string> refusal = always_refused(c.target);
    EXPECT_EQ(refusal.has_value(), c.refused);
    if (refusal) {
      // The reason must name both label and key, so the reader sees which application was meant
      // and how it was identified.
      EXPECT_TRUE(refusal->starts_with("Nivra blocked this: " + c.target.label + " (" + c.target.key + ")"));
    }
  }
}

}  // namespace
}  // namespace computer_use
