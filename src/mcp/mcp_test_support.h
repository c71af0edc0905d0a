// Test support for the MCP client's suites: a fake streamable-HTTP MCP
// server on 127.0.0.1 whose every answer a test scripts (statuses, headers,
// JSON or event streams sent chunk by chunk with pauses), with a record of
// the requests; the standard answers of a well-behaved server; and the paths
// of the pinned npm servers and the scripted stdio server.
//
// The handler runs on the server's own threads, several at once: it must be
// thread-safe. Every member of FakeMcpHttpServer is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"

// Fatal checks inside a test coroutine, where gtest's ASSERT_* (which
// `return`) cannot stand.
#define CO_ASSERT_TRUE(cond)                    \
  do {                                          \
    if (!(cond)) {                              \
      ADD_FAILURE() << "expected true: " #cond; \
      co_return;                                \
    }                                           \
  } while (false)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b) \
  do {                     \
    if (!((a) == (b))) {   \
      EXPECT_EQ(a, b);     \
      co_return;           \
    }                      \
  } while (false)
// A Result that must hold a value; the failure text is shown otherwise.
#define CO_ASSERT_OK(result)                                              \
  do {                                                                    \
    if (!(result)) {                                                      \
      ADD_FAILURE() << #result " failed: " << (result).error().display(); \
      co_return;                                                          \
    }                                                                     \
  } while (false)

namespace httplib {
class Server;
}

namespace mcp::testing {

struct FakeRequest {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  base::Json message;  // the body read as JSON (null when it was not)
  std::optional<std::string> header(std::string_view name) const;
  std::string method() const;  // the JSON-RPC method, or empty
};

struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent whole when `chunks` is empty
  // Sent with chunked encoding, each after its pause.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks;

  static FakeReply json(const base::Json& message, std::optional<std::string> session = std::nullopt);
  static FakeReply status_only(int status);
  // One event per message, each as "data: <json>\n\n".
  static FakeReply sse(const std::vector<base::Json>& messages, std::optional<std::string> session = std::nullopt);
};

class FakeMcpHttpServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;
  explicit FakeMcpHttpServer(Handler handler);
  ~FakeMcpHttpServer();

  std::string url() const;  // http://127.0.0.1:<port>/mcp
  int port() const { return port_; }
  std::vector<FakeRequest> requests() const;
  size_t count(std::string_view method) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;
};

// A well-behaved server's answer: initialize (with `session` as its session
// id and the skills extension when `skills`), 202 to notifications, one tool
// "echo" in tools/list, and tools/call "echo" giving its "text" argument.
FakeReply standard_reply(const FakeRequest& request, std::optional<std::string> session = "s1");

// {"jsonrpc": "2.0", "id": id, "result": result}
base::Json result_message(const base::Json& id, base::Json result);
base::Json text_result(std::string text);

// node, and the entry scripts of the pinned servers; an empty path with the
// reason in `why` when tests/mcp/node_modules is missing.
std::string node_modules_dir();
std::string everything_server();
std::string filesystem_server();
std::string conformance_cli();
std::string fake_stdio_server();
// False, having skipped the current test naming the missing one
// (tests/support/peers.h), when the npm peers are not installed.
bool npm_peers_installed();

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// The reference "everything" server over streamable HTTP, as a child process
// on a free port, killed (with its group) at destruction. Throws when it does
// not listen within a few seconds.
class EverythingHttpServer {
 public:
  EverythingHttpServer();
  ~EverythingHttpServer();
  EverythingHttpServer(const EverythingHttpServer&) = delete;
  EverythingHttpServer& operator=(const EverythingHttpServer&) = delete;
  std::string url() const;  // http://127.0.0.1:<port>/mcp
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace mcp::testing
