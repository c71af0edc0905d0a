/*
 * Answers JSON-RPC tool calls over local HTTP from canned replies or from an in-memory desktop,
 * and keeps a record of the traffic for tests to inspect. A POST is recorded, checked for its
 * token, then answered from the tool queue, the method queue or the built-in behaviour, in that
 * order; a tool call without a canned reply ends in call_builtin, which prefers a registered
 * handler. Tests and server threads share one State behind one mutex, and the State outlives any
 * single server, so a restart keeps desktop, queues and records. Element tokens tie the steps
 * together: get_window_state hands them out under a new snapshot id, and later actions are refused
 * once that id has been replaced.
 */
#include "tests/support/fake_computer_host.h"

#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace test_support {
namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for non-ASCII bytes.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Snapshot 1 becomes "s00000001": nine characters plus the terminator, which fits the buffer for
// every uint32_t. The text holds no colon, so target() can split a token at its first colon.
std::string snapshot_id_text(uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "s%08x", n);
  return buf;
}

Json text_content(const std::string& text) { return Json::array({Json{{"type", "text"}, {"text", text}}}); }

Json tool_error(const std::string& text) { return Json{{"content", text_content(text)}, {"isError", true}}; }

Json ok_result(Json structured = Json{{"success", true}}) { return fake_tool_result(structured); }

// A missing key and a value of the wrong type look the same to the caller: "42" as a string or
// 42.0 as a float both give nullopt.
std::optional<int64_t> int_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// Unlike int_arg this also takes the id as a decimal string, so 7 and "7" name the same window.
// Text that std::stoll rejects, or a number out of range, counts as no window given.
std::optional<int64_t> window_arg(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("window_id");
  if (it == args.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The token joins snapshot id and element index, for example "s00000001:3", and target() takes it
// apart again. Empty labels and values are left out, so a client must read a missing key as empty.
Json element_json(const FakeElement& e, const std::string& snapshot) {
  Json j = Json::object();
  j["element_index"] = e.index;
  j["element_token"] = snapshot + ":" + std::to_string(e.index);
  j["role"] = e.role;
  if (!e.label.empty()) j["label"] = e.label;
  if (!e.value.empty()) j["value"] = e.value;
  j["frame"] = e.frame;
  if (e.parent) j["parent_index"] = *e.parent;
  return j;
}

std::string element_line(const FakeElement& e) {
  std::string line = "  - [" + std::to_string(e.index) + "] " + e.role;
  if (!e.label.empty()) line += " \"" + e.label + "\"";
  return line;
}

// The right and bottom edges are exclusive: with x 0 and width 100, 0 is inside and 100 is not, so
// two frames sharing an edge never both claim a point. A frame lacking any of its four numbers
// contains no point.
bool frame_contains(const Json& frame, double x, double y) {
  auto num = [&](const char* a, const char* b) -> std::optional<double> {
    // The short key is tried first, so "w" wins over "width" when both are numbers.
    for (const char* k : {a, b}) {
      if (frame.is_object() && frame.contains(k) && frame[k].is_number()) return frame[k].get<double>();
    }
    return std::nullopt;
  };
  auto fx = num("x", "x"), fy = num("y", "y"), fw = num("w", "width"), fh = num("h", "height");
  if (!fx || !fy || !fw || !fh) return false;
  return x >= *fx && x < *fx + *fw && y >= *fy && y < *fy + *fh;
}

// A tiny valid 1x1 PNG, for image content items.
constexpr const char* kOnePixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

}  // namespace

// ---- desktop ----

FakeWindow& FakeDesktop::add_window(FakeWindow w) {
  windows.push_back(std::move(w));
  return windows.back();
}

FakeApp& FakeDesktop::add_app(FakeApp app) {
  apps.push_back(std::move(app));
  return apps.back();
}

// Both numbers must match, so a window id under the wrong pid finds nothing. The pointer goes into
// the windows vector and dangles once a window is added.
FakeWindow* FakeDesktop::window(int64_t pid, int64_t window_id) {
  for (auto& w : windows) {
    if (w.pid == pid && w.window_id == window_id) return &w;
  }
  return nullptr;
}

// Matches the element's own index field, not its position in the vector, so indexes may have gaps
// or stand in any order.
FakeElement* FakeDesktop::element(FakeWindow& w, int64_t index) {
  for (auto& e : w.elements) {
    if (e.index == index) return &e;
  }
  return nullptr;
}

// ---- replies ----

FakeHostReply FakeHostReply::result(Json value) {
  FakeHostReply r;
  r.value = std::move(value);
  return r;
}

FakeHostReply FakeHostReply::tool_text(std::string text, bool is_error) {
  return result(Json{{"content", text_content(text)}, {"isError", is_error}});
}

FakeHostReply FakeHostReply::rpc_error(std::string message) {
  return raw_error(Json{{"code", -32000}, {"message", std::move(message)}});
}

// Goes out as the "error" member of a JSON-RPC envelope. The status field is not read for this
// kind, so such an error does not change the HTTP status.
FakeHostReply FakeHostReply::raw_error(Json error) {
  FakeHostReply r;
  r.kind = Kind::RpcError;
  r.value = std::move(error);
  return r;
}

FakeHostReply FakeHostReply::http_status(int status) {
  FakeHostReply r;
  r.kind = Kind::HttpStatus;
  r.status = status;
  return r;
}

// The body is sent exactly as given, without envelope or request id, which lets a test send
// malformed JSON. The content type still says application/json.
FakeHostReply FakeHostReply::raw_body(std::string body, int status) {
  FakeHostReply r;
  r.kind = Kind::RawBody;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Returns a reference to the object it was called on. When chained on a temporary, the result must
// be copied within the same expression, as passing it to push_tool_reply by value does.
FakeHostReply& FakeHostReply::after(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

Json fake_tool_result(const Json& structured, bool is_error, std::string text) {
  // Without a text of its own the result carries the same data twice, as serialized JSON in the
  // content and as structuredContent.
  if (text.empty()) text = structured.dump();
  return Json{{"content", text_content(text)}, {"structuredContent", structured}, {"isError", is_error}};
}

// ---- the host ----

struct FakeComputerHost::State {
  // Guards every field below. The member functions here do not lock; the request handler calls
  // them with the mutex already held, and locking again would deadlock because std::mutex is not
  // recursive.
  mutable std::mutex mu;
  std::string token;
  FakeDesktop desktop;
  // A queue that has run dry stays in the map, so lookups must test for an empty deque as well as
  // for a missing key.
  std::map<std::string, std::deque<FakeHostReply>> method_replies;
  std::map<std::string, std::deque<FakeHostReply>> tool_replies;
  std::map<std::string, ToolHandler> handlers;
  Json tools = FakeComputerHost::default_tools();
  std::vector<FakeHostRequest> requests;

  Json call_builtin(const std::string& tool, const Json& args);
  Json window_state(const Json& args);
  Json click(const Json& args);
  Json type_text(const Json& args);
  // The window and element an action addresses, or an error result.
  std::variant<std::pair<FakeWindow*, FakeElement*>, Json> target(const Json& args, bool need_element);
};

// This list only advertises: call_builtin never consults it. "set_value" and "hotkey" are answered
// although they are not listed, and replacing the list with set_tools does not change which calls
// work.
Json FakeComputerHost::default_tools() {
  auto tool = [](const char* name, Json properties) {
    return Json{{"name", name},
                {"description", std::string("Fake host tool ") + name + "."},
                {"inputSchema", Json{{"type", "object"}, {"properties", std::move(properties)}}}};
  };
  const Json pid = Json{{"type", "integer"}};
  const Json window = Json{{"type", "integer"}};
  const Json token = Json{{"type", "string"}};
  const Json index = Json{{"type", "integer"}};
  Json tools = Json::array();
  tools.push_back(tool("list_apps", Json::object()));
  tools.push_back(tool("list_windows", Json{{"pid", pid}}));
  tools.push_back(tool("get_window_state", Json{{"pid", pid}, {"window_id", window}}));
  for (const char* name : {"click", "double_click", "right_click"}) {
    tools.push_back(tool(name, Json{{"pid", pid},
                                    {"window_id", window},
                                    {"element_token", token},
                                    {"element_index", index},
                                    {"snapshot_id", Json{{"type", "string"}}},
                                    {"x", Json{{"type", "number"}}},
                                    {"y", Json{{"type", "number"}}}}));
  }
  tools.push_back(tool("type_text", Json{{"pid", pid}, {"text", Json{{"type", "string"}}}, {"element_token", token}}));
  tools.push_back(tool("scroll", Json{{"pid", pid},
                                      {"element_token", token},
                                      {"by", Json{{"type", "string"}, {"description", "Unit."}}},
                                      {"amount", Json{{"type", "integer"}}}}));
  // Some hosts name the schema "parameters".
  tools.push_back(Json{
      {"name", "press_key"},
      {"description", "Fake host tool press_key."},
      {"parameters", Json{{"type", "object"}, {"properties", Json{{"pid", pid}, {"key", Json{{"type", "string"}}}}}}}});
  tools.push_back(tool("get_desktop_state", Json::object()));
  tools.push_back(tool("zoom", Json{{"x1", Json{{"type", "number"}}}, {"y1", Json{{"type", "number"}}}}));
  tools.push_back(tool("bring_to_front", Json{{"pid", pid}, {"window_id", window}}));
  tools.push_back(tool("start_session", Json{{"session", Json{{"type", "string"}}}}));
  tools.push_back(tool("end_session", Json{{"session", token}}));
  tools.push_back(tool("browser_click", Json{{"pid", pid}, {"ref", Json{{"type", "string"}}}}));
  Json state = tool("get_browser_state", Json{{"pid", pid}, {"window_id", window}});
  state["description"] = "Fake host tool get_browser_state. Nivra system-browser: already noted.";
  state["outputSchema"] = Json{{"type", "object"}};
  tools.push_back(std::move(state));
  // Not in the agent's allowlist: a host may list more than the agent uses,
  // also under a name that already carries the model-facing prefix.
  tools.push_back(tool("browser_prepare", Json::object()));
  tools.push_back(tool("computer_click", Json{{"pid", pid}}));
  // No "wait": the agent answers that one itself.
  return tools;
}

// Resolves in three steps: the pid, then the window, then the element. An element_token takes
// precedence over element_index, and both must belong to the window's latest snapshot. The
// returned pointers go into the desktop's vectors, so they hold only until those vectors change.
std::variant<std::pair<FakeWindow*, FakeElement*>, Json> FakeComputerHost::State::target(const Json& args,
                                                                                         bool need_element) {
  auto pid = int_arg(args, "pid");
  // Like the driver: input without a pid goes to the app in front, into its
  // own window, whichever window the arguments name.
  const bool frontmost = !pid;
  if (frontmost) {
    // The first app that is both active and running wins; an active app that is not running is
    // passed over.
    for (const FakeApp& app : desktop.apps) {
      if (app.active && app.running) {
        pid = app.pid;
        break;
      }
    }
    if (!pid) return tool_error("no pid given and no app is in front");
  }
  FakeWindow* w = nullptr;
  // A window_id is looked up under the resolved pid. With app 42 in front owning windows 7 and 8,
  // id 8 selects window 8, while an id owned by another app finds nothing here and falls through
  // to window 7, the first one added.
  if (auto wid = window_arg(args)) w = desktop.window(*pid, *wid);
  // Falling back is allowed only when the pid came from the front app. A caller who named both pid
  // and window gets an error rather than a click in some other window.
  if (w == nullptr && !frontmost && window_arg(args)) {
    return tool_error("no window " + std::to_string(*window_arg(args)) + " for pid " + std::to_string(*pid));
  }
  if (w == nullptr) {
    for (auto& candidate : desktop.windows) {
      if (candidate.pid == *pid) {
        w = &candidate;
        break;
      }
    }
    if (w == nullptr) return tool_error("no window for pid " + std::to_string(*pid));
  }
  const auto last = desktop.last_snapshot.find({w->pid, w->window_id});
  // Ids are tracked per window, so a new snapshot of one window leaves the tokens of the others
  // usable.
  const std::string current = last == desktop.last_snapshot.end() ? std::string() : last->second;
  // The contains test has to come first: operator[] on a const JSON object is undefined for a
  // missing key. It is also false for arguments that are not an object.
  if (args.contains("element_token") && args["element_token"].is_string()) {
    const std::string tok = args["element_token"].get<std::string>();
    const size_t colon = tok.find(':');
    if (colon == std::string::npos) return tool_error("element_token has invalid format");
    // After two get_window_state calls on a window the current id might be "s00000002"; the token
    // "s00000001:3" is then refused even if element 3 still exists.
    if (tok.substr(0, colon) != current) return tool_error("stale element_token: snapshot " + tok.substr(0, colon));
    int64_t idx = 0;
    try {
      idx = std::stoll(tok.substr(colon + 1));
    } catch (...) {
      return tool_error("element_token has invalid format");
    }
    FakeElement* e = desktop.element(*w, idx);
    if (e == nullptr) return tool_error("no element " + std::to_string(idx));
    return std::pair{w, e};
  }
  if (auto idx = int_arg(args, "element_index")) {
    // A bare index says nothing about which snapshot it came from, so it needs the id beside it to
    // get the same staleness check as a token.
    if (!args.contains("snapshot_id") || !args["snapshot_id"].is_string()) {
      return tool_error("element_index requires snapshot_id or element_token");
    }
    if (args["snapshot_id"].get<std::string>() != current) return tool_error("stale snapshot_id");
    FakeElement* e = desktop.element(*w, *idx);
    if (e == nullptr) return tool_error("no element " + std::to_string(*idx));
    return std::pair{w, e};
  }
  if (need_element) return tool_error("element_token or element_index is required");
  // Callers passing need_element as false must handle a null element; the window pointer is set
  // whenever a pair is returned.
  return std::pair<FakeWindow*, FakeElement*>{w, nullptr};
}

// Each successful call issues a new snapshot id and thereby makes the window's earlier tokens
// stale. Unlike target(), it has no fallback to the front app: pid and window_id are both
// required.
Json FakeComputerHost::State::window_state(const Json& args) {
  auto pid = int_arg(args, "pid");
  auto wid = window_arg(args);
  if (!pid || !wid) return tool_error("pid and window_id are required");
  FakeWindow* w = desktop.window(*pid, *wid);
  if (w == nullptr) return tool_error("no such window");
  // The number is taken only after the window was found, so failed calls neither use up ids nor
  // invalidate tokens.
  const std::string snapshot = snapshot_id_text(desktop.next_snapshot++);
  desktop.last_snapshot[{w->pid, w->window_id}] = snapshot;
  Json s = Json::object();
  s["pid"] = w->pid;
  s["window_id"] = w->window_id;
  s["title"] = w->title;
  s["snapshot_id"] = snapshot;
  s["window_bounds"] = w->bounds;
  // The width alone decides whether both size fields appear.
  if (w->screenshot_width > 0) {
    s["screenshot_width"] = w->screenshot_width;
    s["screenshot_height"] = w->screenshot_height;
  }
  Json elements = Json::array();
  std::string text = "window " + w->title + " (" + snapshot + ")\n";
  for (const auto& e : w->elements) {
    elements.push_back(element_json(e, snapshot));
    text += element_line(e) + "\n";
  }
  s["elements"] = std::move(elements);
  if (w->focused) {
    // The focused index can outlive its element when the element list is changed; the field is
    // then left out.
    if (FakeElement* f = desktop.element(*w, *w->focused)) {
      s["focused_element"] = Json{{"role", f->role}, {"label", f->label}};
    }
  }
  return fake_tool_result(s, false, text);
}

// An addressed element is used directly and x and y are ignored. With coordinates alone the
// element is looked up by frame, and a point that hits none still counts as a successful click.
Json FakeComputerHost::State::click(const Json& args) {
  auto found = target(args, false);
  // The error must be returned first, because std::get for the pair throws when the variant holds
  // the Json alternative.
  if (auto* err = std::get_if<Json>(&found)) return *err;
  auto [w, e] = std::get<std::pair<FakeWindow*, FakeElement*>>(found);
  if (e == nullptr) {
    const bool has_point = args.contains("x") && args["x"].is_number() && args.contains("y") && args["y"].is_number();
    if (!has_point) return tool_error("element_token, element_index or x,y is required");
    const double x = args["x"].get<double>();
    const double y = args["y"].get<double>();
    for (auto& candidate : w->elements) {
      if (frame_contains(candidate.frame, x, y)) e = &candidate;  // the innermost (last) wins
    }
  }
  // Stands before the counter, the focus change and the effect so that a refused click leaves the
  // desktop untouched.
  if (e != nullptr && e->needs_front) {
    const bool foreground = args.contains("delivery_mode") && args["delivery_mode"] == "foreground";
    // When nothing has been brought to front, the empty optional differs from every pair, so the
    // click is refused as well.
    if (!foreground || desktop.front != std::pair{w->pid, w->window_id}) return tool_error(kUndeliveredClickText);
  }
  ++desktop.clicks;
  // Copy the effect first: it may change the element list.
  std::function<void(FakeDesktop&)> effect;
  if (e != nullptr) {
    effect = e->on_click;
    // Focus moves before the effect runs, so an effect can still set another focus. After the
    // effect neither w nor e may be used, since it may have resized the vectors they point into.
    w->focused = e->index;
  }
  if (effect) effect(desktop);
  return ok_result(Json{{"success", true}});
}

// An addressed element wins over the focused one, and typing does not move the focus. The usual
// sequence is a click, which sets the focus, followed by text without a token.
Json FakeComputerHost::State::type_text(const Json& args) {
  auto found = target(args, false);
  if (auto* err = std::get_if<Json>(&found)) return *err;
  auto [w, e] = std::get<std::pair<FakeWindow*, FakeElement*>>(found);
  if (!args.contains("text") || !args["text"].is_string()) return tool_error("text is required");
  const std::string text = args["text"].get<std::string>();
  if (e == nullptr && w->focused) e = desktop.element(*w, *w->focused);
  if (e == nullptr) return tool_error("no focused element to type into");
  // Text is appended: "ab" followed by "c" leaves "abc".
  e->value += text;
  desktop.typed.push_back(text);
  return ok_result(Json{{"success", true}});
}

Json FakeComputerHost::State::call_builtin(const std::string& tool, const Json& args) {
  // Checked before the built-in names, so a handler can replace any of them or add a tool the code
  // below does not know. It runs under the State mutex.
  if (auto h = handlers.find(tool); h != handlers.end()) return h->second(desktop, args);
  if (tool == "list_apps") {
    Json apps = Json::array();
    for (const auto& a : desktop.apps) {
      apps.push_back(Json{
          {"name", a.name}, {"bundle_id", a.bundle_id}, {"pid", a.pid}, {"active", a.active}, {"running", a.running}});
    }
    return fake_tool_result(Json{{"apps", apps}});
  }
  if (tool == "list_windows") {
    auto pid = int_arg(args, "pid");
    Json windows = Json::array();
    for (const auto& w : desktop.windows) {
      // Without a pid the windows of every app are listed.
      if (pid && w.pid != *pid) continue;
      windows.push_back(Json{{"window_id", w.window_id},
                             {"pid", w.pid},
                             {"app_name", w.app_name},
                             {"title", w.title},
                             {"is_on_screen", true},
                             {"bounds", w.bounds}});
    }
    return fake_tool_result(Json{{"windows", windows}});
  }
  if (tool == "get_window_state") return window_state(args);
  if (tool == "bring_to_front") {
    auto found = target(args, false);
    if (auto* err = std::get_if<Json>(&found)) return *err;
    FakeWindow* w = std::get<std::pair<FakeWindow*, FakeElement*>>(found).first;
    // Stored as ids rather than a pointer, so it stays meaningful when the windows vector grows.
    // click() compares against it for elements with needs_front.
    desktop.front = std::pair{w->pid, w->window_id};
    return ok_result();
  }
  // The three kinds share one path: a double click raises the counter by one and runs on_click
  // once.
  if (tool == "click" || tool == "double_click" || tool == "right_click") return click(args);
  if (tool == "type_text" || tool == "set_value") {
    if (tool == "set_value" && args.is_object() && args.contains("value")) {
      // type_text reads only "text", so the value is moved under that key in a copy, the arguments
      // being const.
      Json copy = args;
      copy["text"] = args["value"];
      return type_text(copy);
    }
    return type_text(args);
  }
  if (tool == "press_key" || tool == "hotkey") {
    std::string key;
    if (args.is_object() && args.contains("key") && args["key"].is_string()) key = args["key"].get<std::string>();
    // "keys" overrides "key" and is stored as JSON text, so a test sees ["cmd","c"] as one string.
    // A call with neither records an empty string.
    if (args.is_object() && args.contains("keys")) key = args["keys"].dump();
    desktop.keys.push_back(key);
    return ok_result();
  }
  if (tool == "get_desktop_state") {
    Json s{{"screenshot_width", desktop.desktop_width}, {"screenshot_height", desktop.desktop_height}};
    Json r = fake_tool_result(s);
    // The image is appended after the text item. It stays one pixel in size whatever dimensions
    // the structured part reports.
    r["content"].push_back(Json{{"type", "image"}, {"data", kOnePixelPng}, {"mimeType", "image/png"}});
    return r;
  }
  if (tool == "zoom") {
    Json r = fake_tool_result(Json{{"image_width", 800}, {"image_height", 600}});
    r["content"].push_back(Json{{"type", "image"}, {"data", kOnePixelPng}, {"mimeType", "image/png"}});
    return r;
  }
  // Every other name succeeds without touching the desktop, including "scroll", the session tools
  // and misspelt names. A test that cares about the name should check the recorded requests.
  return ok_result();
}

FakeComputerHost::FakeComputerHost(std::string token) : state_(std::make_shared<State>()) {
  // cpp-httplib writes without MSG_NOSIGNAL: a client that hangs up must not
  // kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // Set before start(), because requests can arrive as soon as the server listens.
  state_->token = std::move(token);
  start();
}

// Stopping joins the thread; destroying a std::thread that is still joinable would end the
// process.
FakeComputerHost::~FakeComputerHost() { stop(); }

void FakeComputerHost::start() {
  server_ = std::make_unique<httplib::Server>();
  // Each connection serves a single request, so no idle kept-alive connection occupies a server
  // thread.
  server_->set_keep_alive_max_count(1);
  // The handler holds its own reference to the State and never uses the host object itself.
  auto state = state_;
  // The pattern accepts a POST to any path, not just the one url() names.
  server_->Post(".*", [state](const httplib::Request& req, httplib::Response& res) {
    FakeHostRequest rec;
    rec.authorization = req.get_header_value("Authorization");
    rec.content_type = req.get_header_value("Content-Type");
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(lower(k), v);
    rec.body = req.body;
    // With exceptions turned off, a bad body gives a discarded value instead of throwing; it
    // becomes null below, which later selects the parse error reply.
    rec.envelope = Json::parse(req.body, nullptr, false);
    if (rec.envelope.is_discarded()) rec.envelope = nullptr;
    if (rec.envelope.is_object()) {
      if (rec.envelope.contains("method") && rec.envelope["method"].is_string()) {
        rec.method = rec.envelope["method"].get<std::string>();
      }
      if (rec.envelope.contains("params")) rec.params = rec.envelope["params"];
      if (rec.method == "tools/call" && rec.params.is_object()) {
        if (rec.params.contains("name") && rec.params["name"].is_string()) {
          rec.tool = rec.params["name"].get<std::string>();
        }
        if (rec.params.contains("arguments")) rec.arguments = rec.params["arguments"];
      }
    }
    // A request without an id is answered with a null id.
    const Json id = rec.envelope.is_object() && rec.envelope.contains("id") ? rec.envelope["id"] : Json();

    std::optional<FakeHostReply> reply;
    bool authorized = false;
    {
      // One lock covers recording, choosing the reply and running the tool, so with_desktop never
      // sees a half-applied action. It is released before any delay, so a slow reply does not hold
      // up other requests.
      std::lock_guard lock(state->mu);
      authorized = rec.authorization == "Bearer " + state->token;
      // Recorded before the token result is acted on, so rejected requests show up in requests()
      // too. They do not use up a queued reply.
      state->requests.push_back(rec);
      if (authorized) {
        auto take = [&](std::map<std::string, std::deque<FakeHostReply>>& queues, const std::string& key) {
          auto q = queues.find(key);
          if (q != queues.end() && !q->second.empty()) {
            reply = std::move(q->second.front());
            q->second.pop_front();
          }
        };
        // With one reply queued for "click" and one for "tools/call", the first click gets the
        // tool reply, the second the method reply and the third the built-in answer.
        if (!rec.tool.empty()) take(state->tool_replies, rec.tool);
        if (!reply) take(state->method_replies, rec.method);
        if (!reply) {
          Json result;
          if (rec.envelope.is_null()) {
            reply = FakeHostReply::raw_error(Json{{"code", -32700}, {"message", "parse error"}});
          } else if (rec.method == "tools/list") {
            reply = FakeHostReply::result(Json{{"tools", state->tools}});
          } else if (rec.method == "nivra/checkPolicy") {
            reply = FakeHostReply::result(Json{{"allowed", true}});
          } else if (rec.method == "tools/call") {
            reply = FakeHostReply::result(state->call_builtin(rec.tool, rec.arguments));
          } else {
            reply = FakeHostReply::raw_error(Json{{"code", -32601}, {"message", "method not found"}});
          }
        }
      }
    }
    // Has to return here: for a rejected request the optional reply is empty and must not be
    // dereferenced.
    if (!authorized) {
      res.status = 401;
      res.set_content(R"({"error":"unauthorized"})", "application/json");
      return;
    }
    if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
    switch (reply->kind) {
      case FakeHostReply::Kind::Result:
        res.set_content(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", reply->value}}.dump(), "application/json");
        break;
      case FakeHostReply::Kind::RpcError:
        res.set_content(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", reply->value}}.dump(), "application/json");
        break;
      case FakeHostReply::Kind::HttpStatus:
        res.status = reply->status;
        res.set_content("{}", "application/json");
        break;
      case FakeHostReply::Kind::RawBody:
        res.status = reply->status;
        res.set_content(reply->body, "application/json");
        break;
    }
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake computer host could not bind 127.0.0.1");
  // The thread works on a raw pointer, so the server must not be freed before the join in stop().
  // Binding has already happened, so the port is known before the thread starts.
  thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Can be called repeatedly. The order matters: stopping makes the listen call return, the join
// waits for that, and only then is the server freed. The port number is kept, so url() still names
// the closed port afterwards.
void FakeComputerHost::stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

// The token changes while nothing is listening, so no request on the old port can meet the new
// one. The lock is still needed because token() may be called from another thread. Queued replies,
// handlers and recorded requests carry over along with the desktop.
void FakeComputerHost::restart(std::string token) {
  stop();
  {
    std::lock_guard lock(state_->mu);
    state_->token = std::move(token);
  }
  start();
}

std::string FakeComputerHost::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

std::string FakeComputerHost::token() const {
  std::lock_guard lock(state_->mu);
  return state_->token;
}

int FakeComputerHost::port() const { return port_; }

// Writes a sibling file, sets its mode and then renames it over the target, so a reader polling
// the path finds either the old content or the complete new one, already with its final mode.
void FakeComputerHost::write_state_file(const std::filesystem::path& path) const {
  std::filesystem::create_directories(path.parent_path());
  const std::string tmp = path.string() + ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the mode is set and the file is
    // renamed.
    std::ofstream out(tmp, std::ios::trunc);
    out << Json{{"url", url()}, {"token", token()}, {"pid", 4242}}.dump(2);
  }
  ::chmod(tmp.c_str(), 0600);
  std::filesystem::rename(tmp, path);
}

// A reply queued for "tools/call" serves whichever tool is called next without a queued reply of
// its own.
void FakeComputerHost::push_method_reply(std::string method, FakeHostReply reply) {
  std::lock_guard lock(state_->mu);
  state_->method_replies[std::move(method)].push_back(std::move(reply));
}

void FakeComputerHost::push_tool_reply(std::string tool, FakeHostReply reply) {
  std::lock_guard lock(state_->mu);
  state_->tool_replies[std::move(tool)].push_back(std::move(reply));
}

// A later handler for the same tool replaces the earlier one. Queued replies still come first, so
// the handler runs only once they are used up.
void FakeComputerHost::set_tool_handler(std::string tool, ToolHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->handlers[std::move(tool)] = std::move(handler);
}

void FakeComputerHost::set_tools(Json tools) {
  std::lock_guard lock(state_->mu);
  state_->tools = std::move(tools);
}

// The callback holds the mutex that the server and the accessors need: calling token() or
// requests() from inside it would deadlock. Pointers into the desktop should not be kept past its
// end, since requests may change it then.
void FakeComputerHost::with_desktop(const std::function<void(FakeDesktop&)>& fn) {
  std::lock_guard lock(state_->mu);
  fn(state_->desktop);
}

// Returns a copy, so the caller can walk it while server threads go on recording.
std::vector<FakeHostRequest> FakeComputerHost::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

size_t FakeComputerHost::request_count() const {
  std::lock_guard lock(state_->mu);
  return state_->requests.size();
}

// Includes calls that got a canned reply or were rejected for their token, in order of arrival.
// The name must match exactly.
std::vector<FakeHostRequest> FakeComputerHost::tool_calls(const std::string& tool) const {
  std::lock_guard lock(state_->mu);
  std::vector<FakeHostRequest> out;
  for (const auto& r : state_->requests) {
    if (r.tool == tool) out.push_back(r);
  }
  return out;
}

// Drops the record only; queued replies, handlers and the desktop stay as they are.
void FakeComputerHost::clear_requests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
}

}  // namespace test_support
