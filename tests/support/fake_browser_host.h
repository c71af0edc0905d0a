// FakeBrowserHost: an in-process stand-in for the desktop application's
// in-app browser host: MCP's "tools/list" and "tools/call" as JSON-RPC 2.0
// over HTTP POST on 127.0.0.1, with a bearer-token check (401 otherwise), a
// record of every request, scripted replies per tool, and a few tabs whose
// pages the built-in tools read and change.
//
//   FakeBrowserHost host;                                   // listening
//   host.write_state_file(home / ".nivra/browser-mcp.json");
//   host.add_page("https://example.test/", "Example", "Hello from the page");
//   host.push_tool_reply("click_element", FakeBrowserReply::tool_text("gone", true));
//
// Built-in behaviour with nothing scripted: "tools/list" lists the 21 tools
// of the browser catalog plus "debug_dump" (a tool no catalog admits);
// "tools/call" runs list_tabs, navigate, switch_tab, get_web_content,
// read_page, screenshot (a PNG image item), file_upload (echoes the paths)
// and evaluate (echoes the expression); other known tools answer
// {"success":true}; an unknown tool is a result with "isError" true.
//
// Threading: every member is safe from any thread; requests are answered on
// the server's own threads.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace test_support {

using BrowserJson = nlohmann::ordered_json;

struct FakeBrowserTab {
  std::string id;
  std::string url;
  std::string title;
  std::string text;
  bool active = false;
};

struct FakeBrowserReply {
  enum class Kind { Result, RpcError, HttpStatus, RawBody };
  Kind kind = Kind::Result;
  BrowserJson value;  // Result: the "result"; RpcError: the whole "error" member
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};

  static FakeBrowserReply result(BrowserJson value);
  // {"content":[{"type":"text","text":...}],"isError":...}
  static FakeBrowserReply tool_text(std::string text, bool is_error = false);
  static FakeBrowserReply rpc_error(BrowserJson error);
  static FakeBrowserReply http_status(int status, std::string body = "");
  static FakeBrowserReply raw_body(std::string body);
  FakeBrowserReply& after(std::chrono::milliseconds wait);
};

struct FakeBrowserRequest {
  std::string authorization;
  std::string content_type;
  BrowserJson body;  // null when the body was not JSON
};

// A 1x1 PNG, base64.
extern const char* const kFakeBrowserPng;

class FakeBrowserHost {
 public:
  explicit FakeBrowserHost(std::string token = "browser-host-token");
  ~FakeBrowserHost();
  FakeBrowserHost(const FakeBrowserHost&) = delete;
  FakeBrowserHost& operator=(const FakeBrowserHost&) = delete;

  std::string url() const;
  const std::string& token() const { return token_; }
  // {"url", "token"} with mode 0600, its directory made when missing.
  void write_state_file(const std::filesystem::path& path) const;

  // The page navigate opens for `url` (others open blank with the URL as title).
  void add_page(std::string url, std::string title, std::string text);
  // Replaces the listing's "tools" array.
  void set_tools(BrowserJson tools);
  // Answers the next call of `tool` (FIFO per tool), or of "tools/list"
  // when `tool` is that method.
  void push_tool_reply(std::string tool, FakeBrowserReply reply);

  std::vector<FakeBrowserRequest> requests() const;
  // The params of every "tools/call", in arrival order.
  std::vector<BrowserJson> tool_calls() const;
  std::vector<FakeBrowserTab> tabs() const;
  // The most calls of "tools/call" that were in progress at one time.
  int most_concurrent_calls() const;

 private:
  struct State;

  std::string token_;
  std::shared_ptr<State> state_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace test_support
