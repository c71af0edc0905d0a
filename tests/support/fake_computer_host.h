// FakeComputerHost: an in-process stand-in for the desktop's computer-use
// host: JSON-RPC 2.0 over HTTP on 127.0.0.1 with a bearer-token check, a
// record of every request, scripted replies per method or per tool, and a
// small simulated desktop (apps, windows, accessibility elements, snapshot
// ids) whose state changes when the agent clicks and types.
//
//   FakeComputerHost host;                                  // listening
//   host.write_state_file(home / ".nivra/computer-mcp.json");
//   host.with_desktop([](FakeDesktop& d) {
//     auto& w = d.add_window({.pid = 42, .window_id = 7, .title = "Notes"});
//     w.elements.push_back({.index = 1, .role = "AXButton", .label = "Save",
//                           .on_click = [](FakeDesktop& d) { d.window(42, 7)->title = "Saved"; }});
//   });
//   host.push_tool_reply("click", FakeHostReply::rpc_error("busy"));
//   host.restart("new-token");                              // new port, new token
//
// Built-in behaviour with nothing scripted: "tools/list" lists the desktop
// tools as a host does (some schemas under "parameters", a few tools the
// agent does not allow, no "wait"); "nivra/checkPolicy" allows; "tools/call" runs the simulated desktop
// (list_apps, list_windows, get_window_state, click, double_click,
// right_click, type_text, set_value, press_key, hotkey, scroll,
// bring_to_front, start_session, end_session, get_desktop_state, zoom,
// launch_app); other tools answer {"success":true}. A wrong token gets 401.
// As on a real desktop, input without a "pid" goes to the app in front (the
// active one), into one of its own windows, whatever "window_id" it names.
//
// Threading: every member is safe from any thread; requests are answered on
// the server's own threads. on_click and tool handlers run with the
// desktop's lock held and must not call back into the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace test_support {

using Json = nlohmann::ordered_json;

struct FakeDesktop;

struct FakeElement {
  int64_t index = 0;
  std::string role;
  std::string label;
  std::string value;
  Json frame = Json::object();  // {"x","y","w","h"}; any JSON the host might send
  std::optional<int64_t> parent;
  // What a click does to the desktop; nothing when empty (a click that
  // changes nothing, as on a dead control).
  std::function<void(FakeDesktop&)> on_click;
  // Like apps that ignore background events: a click lands only when it is
  // delivered in the foreground to the window last brought to front; any
  // other click fails with kUndeliveredClickText and changes nothing.
  bool needs_front = false;
};

// The driver's reply to a click that did not land.
inline constexpr const char* kUndeliveredClickText =
    "AXPress was delivered but no stable AXSelected change followed; retry after a fresh snapshot";

struct FakeWindow {
  int64_t pid = 0;
  int64_t window_id = 0;
  std::string title;
  std::string app_name;
  Json bounds = Json{{"x", 0}, {"y", 0}, {"width", 1200}, {"height", 800}};
  std::vector<FakeElement> elements;
  std::optional<int64_t> focused;  // element index typed text goes to
  // Screenshot size reported by get_window_state (0: no size fields).
  double screenshot_width = 0;
  double screenshot_height = 0;
};

struct FakeApp {
  std::string name;
  std::string bundle_id;
  int64_t pid = 0;
  bool active = false;
  bool running = true;
};

struct FakeDesktop {
  std::vector<FakeApp> apps;
  std::vector<FakeWindow> windows;
  // Numbers of the snapshot ids handed out ("s%08x"); one per get_window_state.
  uint32_t next_snapshot = 1;
  // The snapshot id last handed out per (pid, window id).
  std::map<std::pair<int64_t, int64_t>, std::string> last_snapshot;
  // Size get_desktop_state reports.
  double desktop_width = 3024;
  double desktop_height = 1964;
  std::vector<std::string> typed;  // every text type_text delivered
  std::vector<std::string> keys;   // every press_key / hotkey
  int clicks = 0;                  // clicks that reached an element or a point
  // The window bring_to_front last raised, as (pid, window id).
  std::optional<std::pair<int64_t, int64_t>> front;

  // The references stay valid until the next window or app is added.
  FakeWindow& add_window(FakeWindow window);
  FakeApp& add_app(FakeApp app);
  FakeWindow* window(int64_t pid, int64_t window_id);
  FakeElement* element(FakeWindow& window, int64_t index);
};

// One scripted answer.
struct FakeHostReply {
  enum class Kind { Result, RpcError, HttpStatus, RawBody };
  Kind kind = Kind::Result;
  Json value;        // Result: the JSON-RPC "result"; RpcError: the whole "error" member
  int status = 200;  // HttpStatus / RawBody
  std::string body;  // RawBody
  std::chrono::milliseconds delay{0};

  static FakeHostReply result(Json value);
  // A tool result {"content":[{"type":"text","text":...}],"isError":...}.
  static FakeHostReply tool_text(std::string text, bool is_error = false);
  static FakeHostReply rpc_error(std::string message);
  static FakeHostReply raw_error(Json error);
  static FakeHostReply http_status(int status);
  static FakeHostReply raw_body(std::string body, int status = 200);
  FakeHostReply& after(std::chrono::milliseconds d);
};

struct FakeHostRequest {
  std::string authorization;  // the Authorization header as sent
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;
  Json envelope;  // the parsed body (null when it did not parse)
  std::string method;
  Json params;
  std::string tool;  // "tools/call" only: params.name
  Json arguments;    // "tools/call" only: params.arguments
};

class FakeComputerHost {
 public:
  using ToolHandler = std::function<Json(FakeDesktop&, const Json& arguments)>;

  explicit FakeComputerHost(std::string token = "fake-computer-host-token");
  ~FakeComputerHost();
  FakeComputerHost(const FakeComputerHost&) = delete;
  FakeComputerHost& operator=(const FakeComputerHost&) = delete;

  std::string url() const;
  std::string token() const;
  int port() const;

  // Stops listening: later connections are refused.
  void stop();
  // Listens again on a new port with a new token (the desktop is kept).
  void restart(std::string token);

  // {"url": ..., "token": ...} with mode 0600, its directory made as needed.
  void write_state_file(const std::filesystem::path& path) const;

  // Queued replies, taken once each in order, before the built-in answer.
  void push_method_reply(std::string method, FakeHostReply reply);
  void push_tool_reply(std::string tool, FakeHostReply reply);
  // Replaces the built-in answer of a tool; the handler returns the result.
  void set_tool_handler(std::string tool, ToolHandler handler);
  // The "tools" of the built-in "tools/list" answer.
  void set_tools(Json tools);

  void with_desktop(const std::function<void(FakeDesktop&)>& fn);

  std::vector<FakeHostRequest> requests() const;
  size_t request_count() const;
  // The "tools/call" requests of one tool.
  std::vector<FakeHostRequest> tool_calls(const std::string& tool) const;
  void clear_requests();

  // The built-in tool list.
  static Json default_tools();

 private:
  struct State;
  void start();

  std::shared_ptr<State> state_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// A tool result with text content and structured content.
Json fake_tool_result(const Json& structured, bool is_error = false, std::string text = {});

}  // namespace test_support
