// Which desktop application one computer step addresses, and under which key
// the user's approval of it is remembered: the step's target as its action
// and arguments name it (CallTarget), the host's application rows (AppRow)
// and the resolved application (AppTarget). Also the classes of
// applications that are never offered to the agent, whatever the host says.
//
// Pure functions over JSON values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "computer_use/records.h"

namespace computer_use {

// What one step addresses, computed from its action name and arguments.
struct CallTarget {
  enum class Kind {
    NoApp,         // nobody is asked about it
    Pid,           // the application of this process id
    LaunchApp,     // an application to launch, by bundle id and/or name
    FrontmostApp,  // an input action without a pid: whatever app is in front
    Desktop,       // the whole screen
    Clipboard,     // the system clipboard
    Browser,       // a system-browser action without a pid
    Window,        // addressed by window id alone: its owner comes from the window list
    Unusable,      // the step names an app in a form that cannot be resolved
  };
  Kind kind = Kind::NoApp;
  int64_t pid = 0;
  std::optional<std::string> bundle_id;  // LaunchApp
  std::optional<std::string> name;       // LaunchApp
  std::string window_id;                 // Window
  std::string problem;                   // Unusable: why, for the model

  bool operator==(const CallTarget&) const = default;
};

// The application a step needs permission for: the key approvals are
// remembered under (and the manager receives), and the label people see.
struct AppTarget {
  std::string key;
  std::string label;

  bool operator==(const AppTarget&) const = default;
};

// How a "pid" argument reads.
struct PidArg {
  enum class State { Absent, Integer, Invalid };
  State state = State::Absent;
  int64_t pid = 0;
};

// The "pid" member of object arguments: a JSON integer in the signed 64-bit
// range, or a string holding one (trimmed, optional sign). Fractions, larger
// numbers, unreadable strings and other kinds are Invalid: a process id is
// never guessed from them.
PidArg read_pid(const base::Json& arguments);

// The arguments with an integer-valued "pid" written as the JSON integer
// that read_pid gives (its place kept), so that what is approved is what is
// sent. Other arguments come back unchanged.
base::Json normalize_pid(base::Json arguments);

// Whether the action (trimmed) is input that, without a pid, the host
// delivers to the frontmost application.
bool is_input_action(std::string_view action);

// The target of one step (the action trimmed, compared exactly).
CallTarget call_target(std::string_view action, const base::Json& arguments);

// Whether the target concerns an application at all.
inline bool targets_app(const CallTarget& target) { return target.kind != CallTarget::Kind::NoApp; }

// The rows of a "list_apps" result: structuredContent.apps, items that are
// not running or lack an integer pid left out.
std::vector<AppRow> app_rows_from_list_apps(const base::Json& result);

// The pid owning a window id in a "list_windows" result
// (structuredContent.windows), when exactly one pid claims it.
std::optional<int64_t> window_owner(const base::Json& list_windows_result, std::string_view window_id);

// The target resolved against the rows: none for NoApp, Unusable, a pid
// without a row, a frontmost app with no active row, a launch without bundle
// id or name. A Window target must be turned into a Pid first.
std::optional<AppTarget> app_target(const CallTarget& target, const std::vector<AppRow>& rows);

// The target by the key the approval is asked under: the row's bundle id,
// "name:<lower-cased name>", or a fixed key.
AppTarget target_from_row(const AppRow& row);

// Applications the agent may never drive (terminals, password managers,
// system settings, script runners, this product's own app), by key or
// label. The reason text when the target is one of them.
std::optional<std::string> always_refused(const AppTarget& target);

}  // namespace computer_use
