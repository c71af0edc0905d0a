/*
 * Runs a small HTTP server on a loopback port that answers JSON-RPC posts with scripted or
 * built-in replies. The handler records the request, takes the next scripted reply for the tool or
 * method if one is queued, waits out that reply's delay, then writes the answer. Without a script,
 * tool calls run against an in-memory set of tabs and pages. Handler threads and the test's own
 * calls meet in one state object guarded by one mutex. The constructor returns only once the
 * server is running, and the destructor stops it before joining its thread.
 */
#include "tests/support/fake_browser_host.h"

#include <httplib.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <stdexcept>

namespace test_support {

const char* const kFakeBrowserPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

namespace {

// Used twice: default_tools lists these names, and run_tool answers a plain success for those
// without a branch of their own. A name added here is therefore both listed and callable.
const char* const kCatalogTools[] = {"list_tabs",
                                     "navigate",
                                     "switch_tab",
                                     "close_tabs",
                                     "go_back_or_forward",
                                     "screenshot",
                                     "get_web_content",
                                     "read_page",
                                     "click_element",
                                     "hover",
                                     "wait",
                                     "fill_or_select",
                                     "keyboard",
                                     "scroll",
                                     "find_on_page",
                                     "handle_dialog",
                                     "drag_and_drop",
                                     "file_upload",
                                     "evaluate",
                                     "network_requests",
                                     "console_messages"};

BrowserJson text_result(const std::string& text, bool is_error = false) {
  BrowserJson result = BrowserJson::object();
  result["content"] = BrowserJson::array({BrowserJson{{"type", "text"}, {"text", text}}});
  result["isError"] = is_error;
  return result;
}

BrowserJson default_tools() {
  BrowserJson tools = BrowserJson::array();
  for (const char* name : kCatalogTools) {
    tools.push_back(
        BrowserJson{{"name", name},
                    {"description", std::string("In-app browser ") + name},
                    {"inputSchema", BrowserJson{{"type", "object"}, {"properties", BrowserJson::object()}}}});
  }
  // Listed but absent from kCatalogTools, so calling it unscripted ends in run_tool's "unknown
  // tool" result.
  tools.push_back(BrowserJson{{"name", "debug_dump"}, {"description", "host internals"}});
  return tools;
}

}  // namespace

FakeBrowserReply FakeBrowserReply::result(BrowserJson value) {
  FakeBrowserReply reply;
  reply.value = std::move(value);
  return reply;
}

// A failing tool is still a JSON-RPC success: is_error lands inside "result", whereas rpc_error
// fills the "error" member instead.
FakeBrowserReply FakeBrowserReply::tool_text(std::string text, bool is_error) {
  return result(text_result(text, is_error));
}

FakeBrowserReply FakeBrowserReply::rpc_error(BrowserJson error) {
  FakeBrowserReply reply;
  reply.kind = Kind::RpcError;
  reply.value = std::move(error);
  return reply;
}

FakeBrowserReply FakeBrowserReply::http_status(int status, std::string body) {
  FakeBrowserReply reply;
  reply.kind = Kind::HttpStatus;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

FakeBrowserReply FakeBrowserReply::raw_body(std::string body) {
  FakeBrowserReply reply;
  reply.kind = Kind::RawBody;
  reply.body = std::move(body);
  return reply;
}

// Returns a reference to the same object so it can be chained onto a factory call. Pass the
// chained value on by copy; a reference kept to it would outlive the temporary.
FakeBrowserReply& FakeBrowserReply::after(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}

// Shared between the server's threads and the test's. tab and run_tool take no lock themselves,
// because the handler already holds mu and locking this non-recursive mutex again would deadlock.
struct FakeBrowserHost::State {
  mutable std::mutex mu;
  std::vector<FakeBrowserRequest> requests;
  std::vector<BrowserJson> calls;
  // Keyed by tool name for "tools/call" and by method name for anything else.
  std::map<std::string, std::deque<FakeBrowserReply>> replies;
  std::map<std::string, std::pair<std::string, std::string>> pages;  // url -> (title, text)
  std::vector<FakeBrowserTab> tabs;
  BrowserJson tools = default_tools();
  // Starts at 2 because the constructor opens "tab-1".
  int next_tab = 2;
  // Authorized tool calls that have been recorded but not yet answered, scripted delays included.
  int in_call = 0;
  int most_in_call = 0;

  // Finds the tab by "tabId", or the active one when the id is missing, empty or not a string;
  // null when nothing matches. The pointer goes into the vector, so adding a tab may invalidate
  // it.
  FakeBrowserTab* tab(const BrowserJson& args) {
    std::string id;
    if (args.is_object() && args.contains("tabId") && args["tabId"].is_string()) id = args["tabId"];
    for (auto& t : tabs) {
      if (id.empty() ? t.active : t.id == id) return &t;
    }
    return nullptr;
  }

  // The built-in answer of one tool; called with mu held.
  BrowserJson run_tool(const std::string& name, const BrowserJson& args) {
    if (name == "list_tabs") {
      BrowserJson list = BrowserJson::array();
      for (const auto& t : tabs) {
        list.push_back(BrowserJson{{"tabId", t.id}, {"url", t.url}, {"title", t.title}, {"active", t.active}});
      }
      return text_result(BrowserJson{{"tabs", list}}.dump());
    }
    if (name == "navigate") {
      const std::string url = args.value("url", "");
      FakeBrowserTab* target = tab(args);
      // An id that matches no tab also opens a new one, under the next generated id rather than
      // the requested one. The new tab is not active: after a first call with newTab, "tab-2"
      // exists while "tab-1" stays active.
      if (args.value("newTab", false) || target == nullptr) {
        tabs.push_back(FakeBrowserTab{"tab-" + std::to_string(next_tab++), "", "", "", false});
        // Taken again after push_back, which may have moved the vector's elements.
        target = &tabs.back();
      }
      if (!url.empty()) {
        target->url = url;
        auto page = pages.find(url);
        target->title = page == pages.end() ? url : page->second.first;
        target->text = page == pages.end() ? "" : page->second.second;
      }
      return text_result(BrowserJson{{"tabId", target->id}, {"url", target->url}, {"title", target->title}}.dump());
    }
    if (name == "switch_tab") {
      const std::string id = args.value("tabId", "");
      bool found = false;
      for (auto& t : tabs) {
        // Runs over all tabs without stopping at the match, so that the previously active one is
        // cleared.
        t.active = t.id == id;
        found = found || t.active;
      }
      return found ? text_result("switched") : text_result("no tab " + id, true);
    }
    if (name == "get_web_content" || name == "read_page") {
      FakeBrowserTab* t = tab(args);
      if (t == nullptr) return text_result("no such tab", true);
      // For a page titled "Example" with text "Hello", read_page gives "# Example", a newline and
      // "Hello"; get_web_content gives just "Hello".
      return text_result(name == "read_page" ? "# " + t->title + "\n" + t->text : t->text);
    }
    if (name == "screenshot") {
      BrowserJson result = BrowserJson::object();
      result["content"] =
          BrowserJson::array({BrowserJson{{"type", "image"}, {"data", kFakeBrowserPng}, {"mimeType", "image/png"}}});
      return result;
    }
    if (name == "file_upload")
      return text_result(BrowserJson{{"uploaded", args.value("paths", BrowserJson::array())}}.dump());
    if (name == "evaluate") return text_result(BrowserJson{{"value", args.value("expression", "")}}.dump());
    for (const char* known : kCatalogTools) {
      if (name == known) return text_result(R"({"success":true})");
    }
    return text_result("unknown tool " + name, true);
  }
};

FakeBrowserHost::FakeBrowserHost(std::string token)
    : token_(std::move(token)), state_(std::make_shared<State>()), server_(new httplib::Server) {
  // Applies to the whole process. Without it, writing to a client that has already hung up, say
  // during a delayed reply, could end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  // One request per connection, so an idle client does not occupy a server thread between
  // requests.
  server_->set_keep_alive_max_count(1);
  state_->tabs.push_back(FakeBrowserTab{"tab-1", "about:blank", "New Tab", "", true});
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    FakeBrowserRequest record;
    record.authorization = req.get_header_value("Authorization");
    record.content_type = req.get_header_value("Content-Type");
    // Parsing without exceptions yields a discarded value for bad input, which the next line turns
    // into null so the request is still recorded.
    record.body = BrowserJson::parse(req.body, nullptr, false);
    if (record.body.is_discarded()) record.body = nullptr;
    // A copy, since record is moved into the request list before the body is last used.
    const BrowserJson body = record.body;
    const bool authorized = record.authorization == "Bearer " + token_;
    std::string method;
    std::string tool;
    BrowserJson args = BrowserJson::object();
    if (body.is_object()) {
      method = body.value("method", "");
      if (method == "tools/call" && body.contains("params") && body["params"].is_object()) {
        tool = body["params"].value("name", "");
        args = body["params"].value("arguments", BrowserJson::object());
      }
    }
    std::optional<FakeBrowserReply> scripted;
    {
      std::lock_guard lock(state_->mu);
      state_->requests.push_back(std::move(record));
      // Unauthorized requests appear in requests() but do not count as tool calls, and below they
      // use up no scripted reply.
      if (authorized && method == "tools/call") {
        state_->calls.push_back(body["params"]);
        state_->most_in_call = std::max(state_->most_in_call, ++state_->in_call);
      }
      const std::string key = method == "tools/call" ? tool : method;
      auto queue = state_->replies.find(key);
      if (authorized && queue != state_->replies.end() && !queue->second.empty()) {
        scripted = std::move(queue->second.front());
        queue->second.pop_front();
      }
    }
    // Sleeps without the lock so that other requests can proceed meanwhile. Two overlapping calls
    // with a delay raise in_call to 1 and then 2, and most_in_call keeps the 2.
    if (scripted && scripted->delay.count() > 0) std::this_thread::sleep_for(scripted->delay);
    BrowserJson answer{{"jsonrpc", "2.0"},
                       {"id", body.is_object() && body.contains("id") ? body["id"] : BrowserJson()}};
    {
      std::lock_guard lock(state_->mu);
      if (authorized && method == "tools/call") --state_->in_call;
      if (!authorized) {
        res.status = 401;
        res.set_content(R"({"error":"unauthorized"})", "application/json");
        return;
      }
      // A scripted reply replaces run_tool altogether, so a scripted "navigate" changes no tab.
      // HttpStatus and RawBody return at once, without the JSON-RPC envelope; the other two kinds
      // fill it and are sent at the end.
      if (scripted) {
        switch (scripted->kind) {
          case FakeBrowserReply::Kind::HttpStatus:
            res.status = scripted->status;
            res.set_content(scripted->body, "text/plain");
            return;
          case FakeBrowserReply::Kind::RawBody: res.set_content(scripted->body, "application/json"); return;
          case FakeBrowserReply::Kind::RpcError: answer["error"] = scripted->value; break;
          case FakeBrowserReply::Kind::Result: answer["result"] = scripted->value; break;
        }
      } else if (method == "tools/list") {
        answer["result"] = BrowserJson{{"tools", state_->tools}};
      } else if (method == "tools/call") {
        answer["result"] = state_->run_tool(tool, args);
      } else {
        answer["error"] = BrowserJson{{"code", -32601}, {"message", "Method not found"}};
      }
    }
    res.set_content(answer.dump(), "application/json");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  // Thrown before the thread starts, so no joinable thread is left to be destroyed.
  if (port_ <= 0) throw std::runtime_error("fake browser host could not bind 127.0.0.1");
  // listen_after_bind blocks, hence the separate thread. The wait that follows matters to the
  // destructor too: stop() has no effect on a server that is not yet running, and join() would
  // then hang.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBrowserHost::~FakeBrowserHost() {
  // Makes listen_after_bind return, which join() depends on. Handlers use this object's members,
  // so they must finish before those are destroyed.
  server_->stop();
  thread_.join();
}

std::string FakeBrowserHost::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

void FakeBrowserHost::write_state_file(const std::filesystem::path& path) const {
  std::filesystem::create_directories(path.parent_path());
  {
    // The inner scope closes the stream, and so flushes the content, before the mode is changed.
    std::ofstream out(path, std::ios::trunc);
    out << BrowserJson{{"url", url()}, {"token", token_}}.dump();
  }
  ::chmod(path.c_str(), 0600);
}

// Replaces an earlier page with the same URL. Tabs already showing it keep their copied title and
// text until they navigate again.
void FakeBrowserHost::add_page(std::string url, std::string title, std::string text) {
  std::lock_guard lock(state_->mu);
  state_->pages[std::move(url)] = {std::move(title), std::move(text)};
}

// Changes the listing only; which tools run_tool answers stays the same.
void FakeBrowserHost::set_tools(BrowserJson tools) {
  std::lock_guard lock(state_->mu);
  state_->tools = std::move(tools);
}

void FakeBrowserHost::push_tool_reply(std::string tool, FakeBrowserReply reply) {
  std::lock_guard lock(state_->mu);
  state_->replies[std::move(tool)].push_back(std::move(reply));
}

// Returns a copy made under the lock, so the caller can inspect it while requests keep arriving.
std::vector<FakeBrowserRequest> FakeBrowserHost::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<BrowserJson> FakeBrowserHost::tool_calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<FakeBrowserTab> FakeBrowserHost::tabs() const {
  std::lock_guard lock(state_->mu);
  return state_->tabs;
}

int FakeBrowserHost::most_concurrent_calls() const {
  std::lock_guard lock(state_->mu);
  return state_->most_in_call;
}

}  // namespace test_support
