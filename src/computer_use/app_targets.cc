#include "computer_use/app_targets.h"

#include <array>
#include <charconv>
#include <set>

#include "base/utf8.h"

namespace computer_use {
namespace {

constexpr std::array<std::string_view, 12> kInputActions = {"click",     "double_click",   "right_click", "drag",
                                                            "scroll",    "hotkey",         "type_text",   "press_key",
                                                            "set_value", "bring_to_front", "invoke_menu", "page"};
constexpr std::array<std::string_view, 6> kBrowserActions = {
    "browser_click", "browser_type", "browser_dialog", "browser_pointer", "browser_navigate", "get_browser_state"};
constexpr std::array<std::string_view, 3> kWindowReads = {"get_window_state", "zoom", "verify_state"};

template <size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::to_lower_ascii(a) == base::to_lower_ascii(b);
}

std::optional<int64_t> parse_i64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> trimmed_string(const base::Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  std::optional<std::string> value = base::get_string(arguments, key);
  if (!value) return std::nullopt;
  std::string_view t = base::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The app target of a step that names a process, or the fallback.
CallTarget by_pid_or(const base::Json& arguments, CallTarget::Kind fallback) {
  CallTarget target;
  const PidArg pid = read_pid(arguments);
  if (pid.state == PidArg::State::Integer) {
    target.kind = CallTarget::Kind::Pid;
    target.pid = pid.pid;
    return target;
  }
  if (pid.state == PidArg::State::Invalid) {
    target.kind = CallTarget::Kind::Unusable;
    target.problem = "`pid` must be an integer process id (from list_apps or list_windows)";
    return target;
  }
  // A window names its owner as surely as a pid does: the step is asked
  // about that owner, not about whatever happens to be in front.
  if (std::optional<std::string> window = trimmed_string(arguments, "window_id")) {
    target.kind = CallTarget::Kind::Window;
    target.window_id = *window;
    return target;
  }
  if (arguments.is_object() && arguments.contains("window_id") && !arguments["window_id"].is_null() &&
      !arguments["window_id"].is_string()) {
    // Window ids travel as text; a number is read as its decimal text.
    if (arguments["window_id"].is_number_integer()) {
      target.kind = CallTarget::Kind::Window;
      target.window_id = arguments["window_id"].dump();
      return target;
    }
  }
  target.kind = fallback;
  return target;
}

// Bundle ids (lower case) of the applications the agent never drives.
const std::set<std::string, std::less<>>& refused_bundle_ids() {
  static const std::set<std::string, std::less<>> ids = {
      // terminals
      "com.apple.terminal",
      "com.googlecode.iterm2",
      "dev.warp.warp-stable",
      "dev.warp.warp",
      "net.kovidgoyal.kitty",
      "io.alacritty",
      "org.alacritty",
      "com.github.wez.wezterm",
      "co.zeit.hyper",
      "com.mitchellh.ghostty",
      "com.raphaelamorim.rio",
      "org.tabby",
      "com.termius-dmg.mac",
      // password managers and key stores
      "com.1password.1password",
      "com.agilebits.onepassword7",
      "com.agilebits.onepassword-osx",
      "com.bitwarden.desktop",
      "com.lastpass.lastpass",
      "com.dashlane.dashlanephonefinal",
      "com.apple.keychainaccess",
      "com.apple.passwords",
      "org.keepassxc.keepassxc",
      "com.keepersecurity.passwordmanager",
      "com.nordpass.macos",
      // system settings
      "com.apple.systempreferences",
      "com.apple.settings",
      "com.apple.systemsettings",
      // script runners: each turns a few keystrokes into arbitrary commands
      "com.apple.scripteditor2",
      "com.apple.automator",
      "com.apple.shortcuts",
  };
  return ids;
}

// Names (lower case) of the same classes, for rows and launches without a
// bundle id.
const std::set<std::string, std::less<>>& refused_names() {
  static const std::set<std::string, std::less<>> names = {
      "terminal",
      "iterm",
      "iterm2",
      "warp",
      "kitty",
      "alacritty",
      "wezterm",
      "hyper",
      "ghostty",
      "1password",
      "1password 7",
      "bitwarden",
      "lastpass",
      "dashlane",
      "keychain access",
      "passwords",
      "keepassxc",
      "system settings",
      "system preferences",
      "script editor",
      "automator",
      "shortcuts",
      "nivra",
  };
  return names;
}

// This product's own desktop app, whatever its bundle id's prefix.
bool is_own_app(std::string_view lower_key) {
  return lower_key.starts_with("ai.nivra.") || lower_key.starts_with("com.nivra.") ||
         lower_key.starts_with("app.nivra.") || lower_key == "nivra" || lower_key == "name:nivra";
}

}  // namespace

PidArg read_pid(const base::Json& arguments) {
  PidArg out;
  if (!arguments.is_object()) return out;
  auto it = arguments.find("pid");
  if (it == arguments.end() || it->is_null()) return out;
  out.state = PidArg::State::Invalid;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return out;
    out.state = PidArg::State::Integer;
    out.pid = it->get<int64_t>();
    return out;
  }
  if (it->is_string()) {
    if (std::optional<int64_t> v = parse_i64(base::trim(it->get_ref<const std::string&>()))) {
      out.state = PidArg::State::Integer;
      out.pid = *v;
    }
  }
  return out;
}

base::Json normalize_pid(base::Json arguments) {
  const PidArg pid = read_pid(arguments);
  if (pid.state == PidArg::State::Integer) arguments["pid"] = pid.pid;
  return arguments;
}

bool is_input_action(std::string_view action) { return among(kInputActions, base::trim(action)); }

CallTarget call_target(std::string_view action_text, const base::Json& arguments) {
  const std::string_view action = base::trim(action_text);
  CallTarget target;
  if (among(kInputActions, action)) return by_pid_or(arguments, CallTarget::Kind::FrontmostApp);
  if (among(kBrowserActions, action)) return by_pid_or(arguments, CallTarget::Kind::Browser);
  if (among(kWindowReads, action)) return by_pid_or(arguments, CallTarget::Kind::NoApp);
  if (action == "get_desktop_state") {
    target.kind = CallTarget::Kind::Desktop;
  } else if (action == "clipboard_read") {
    target.kind = CallTarget::Kind::Clipboard;
  } else if (action == "launch_app") {
    target.kind = CallTarget::Kind::LaunchApp;
    target.bundle_id = trimmed_string(arguments, "bundle_id");
    target.name = trimmed_string(arguments, "name");
  }
  return target;
}

std::vector<AppRow> app_rows_from_list_apps(const base::Json& result) {
  std::vector<AppRow> rows;
  if (!result.is_object()) return rows;
  const base::Json* content = base::get_object(result, "structuredContent");
  const base::Json* apps = content ? base::get_array(*content, "apps") : nullptr;
  if (apps == nullptr) return rows;
  for (const base::Json& item : *apps) {
    if (!item.is_object()) continue;
    if (base::get_bool(item, "running") == std::optional<bool>(false)) continue;
    auto pid = item.find("pid");
    if (pid == item.end() || !pid->is_number_integer()) continue;
    if (pid->is_number_unsigned() && pid->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) continue;
    AppRow row;
    row.bundle_id = base::get_string(item, "bundle_id").value_or("");
    row.name = base::get_string(item, "name").value_or("");
    row.pid = pid->get<int64_t>();
    row.active = base::get_bool(item, "active").value_or(false);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<int64_t> window_owner(const base::Json& result, std::string_view window_id) {
  if (!result.is_object()) return std::nullopt;
  const base::Json* content = base::get_object(result, "structuredContent");
  const base::Json* windows = content ? base::get_array(*content, "windows") : nullptr;
  if (windows == nullptr) return std::nullopt;
  std::optional<int64_t> owner;
  for (const base::Json& w : *windows) {
    if (!w.is_object()) continue;
    auto id = w.find("window_id");
    if (id == w.end()) continue;
    std::string text;
    if (id->is_string()) {
      text = std::string(base::trim(id->get_ref<const std::string&>()));
    } else if (id->is_number_integer()) {
      text = id->dump();
    } else {
      continue;
    }
    if (text != window_id) continue;
    const PidArg pid = read_pid(w);
    if (pid.state != PidArg::State::Integer) continue;
    // Two owners for one id: nobody can say which app is meant.
    if (owner && *owner != pid.pid) return std::nullopt;
    owner = pid.pid;
  }
  return owner;
}

AppTarget target_from_row(const AppRow& row) {
  AppTarget t;
  t.key = row.bundle_id.empty() ? "name:" + base::to_lower(row.name) : row.bundle_id;
  t.label = row.name.empty() ? row.bundle_id : row.name;
  return t;
}

std::optional<AppTarget> app_target(const CallTarget& target, const std::vector<AppRow>& rows) {
  switch (target.kind) {
    case CallTarget::Kind::NoApp:
    case CallTarget::Kind::Unusable:
    case CallTarget::Kind::Window: return std::nullopt;
    case CallTarget::Kind::Pid:
      for (const AppRow& row : rows) {
        if (row.pid == target.pid) return target_from_row(row);
      }
      return std::nullopt;
    case CallTarget::Kind::FrontmostApp:
      for (const AppRow& row : rows) {
        if (row.active) return target_from_row(row);
      }
      return std::nullopt;
    case CallTarget::Kind::LaunchApp: {
      if (target.bundle_id) {
        for (const AppRow& row : rows) {
          if (equals_ascii_ci(row.bundle_id, *target.bundle_id)) return target_from_row(row);
        }
        // The model's name is only its claim: people see it beside the
        // bundle id that will actually be launched, never in its place.
        AppTarget t;
        t.key = *target.bundle_id;
        t.label = target.name ? *target.name + " (" + *target.bundle_id + ")" : *target.bundle_id;
        return t;
      }
      if (target.name) {
        for (const AppRow& row : rows) {
          if (equals_ascii_ci(row.name, *target.name)) return target_from_row(row);
        }
        return AppTarget{"name:" + base::to_lower(*target.name), *target.name};
      }
      return std::nullopt;
    }
    case CallTarget::Kind::Desktop: return AppTarget{"desktop:screen", "your screen (full-desktop screenshots)"};
    case CallTarget::Kind::Clipboard: return AppTarget{"system:clipboard", "your clipboard"};
    case CallTarget::Kind::Browser: return AppTarget{"system:browser", "your web browser"};
  }
  return std::nullopt;
}

std::optional<std::string> always_refused(const AppTarget& target) {
  const std::string key = base::to_lower(target.key);
  const std::string label = base::to_lower(base::trim(target.label));
  bool refused = refused_bundle_ids().contains(key) || is_own_app(key);
  if (!refused && key.starts_with("name:")) refused = refused_names().contains(std::string_view(key).substr(5));
  if (!refused) refused = refused_names().contains(label);
  if (!refused) return std::nullopt;
  return "Nivra blocked this: " + target.label + " (" + target.key +
         ") is never available to computer use. Terminals, password managers, System Settings, script runners and "
         "Nivra itself are always refused; do not try to reach it another way, and tell the user if the task needs it.";
}

}  // namespace computer_use
