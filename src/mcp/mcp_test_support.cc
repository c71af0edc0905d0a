#include "mcp/mcp_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <stdexcept>

#include <httplib.h>

#include <gtest/gtest.h>

#include "tests/support/loopback_port.h"
#include "tests/support/peers.h"

namespace mcp::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string FakeRequest::method() const {
  if (message.is_object() && message.contains("method") && message["method"].is_string()) {
    return message["method"].get<std::string>();
  }
  return {};
}

FakeReply FakeReply::json(const base::Json& message, std::optional<std::string> session) {
  FakeReply r;
  r.body = message.dump();
  if (session) r.headers.emplace_back("Mcp-Session-Id", *session);
  return r;
}

FakeReply FakeReply::status_only(int status) {
  FakeReply r;
  r.status = status;
  r.content_type = "text/plain";
  return r;
}

FakeReply FakeReply::sse(const std::vector<base::Json>& messages, std::optional<std::string> session) {
  FakeReply r;
  r.content_type = "text/event-stream";
  for (const auto& m : messages) r.body += "data: " + m.dump() + "\n\n";
  if (session) r.headers.emplace_back("Mcp-Session-Id", *session);
  return r;
}

FakeMcpHttpServer::FakeMcpHttpServer(Handler handler) : server_(std::make_unique<httplib::Server>()) {
  server_->Post(".*", [this, handler](const httplib::Request& req, httplib::Response& res) {
    FakeRequest request;
    for (const auto& [k, v] : req.headers) request.headers.emplace_back(k, v);
    request.body = req.body;
    request.message = base::Json::parse(req.body, nullptr, false);
    if (request.message.is_discarded()) request.message = nullptr;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    FakeReply reply = handler(request);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.chunks.empty()) {
      if (!reply.body.empty() || reply.status != 202) res.set_content(reply.body, reply.content_type);
      return;
    }
    auto shared = std::make_shared<FakeReply>(std::move(reply));
    res.set_chunked_content_provider(shared->content_type, [shared](size_t, httplib::DataSink& sink) {
      for (const auto& [pause, bytes] : shared->chunks) {
        std::this_thread::sleep_for(pause);
        if (!sink.write(bytes.data(), bytes.size())) return false;
      }
      sink.done();
      return true;
    });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake MCP server could not bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeMcpHttpServer::~FakeMcpHttpServer() {
  server_->stop();
  thread_.join();
}

std::string FakeMcpHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

std::vector<FakeRequest> FakeMcpHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeMcpHttpServer::count(std::string_view method) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const FakeRequest& r) { return r.method() == method; }));
}

base::Json result_message(const base::Json& id, base::Json result) {
  base::Json m = base::Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = std::move(result);
  return m;
}

base::Json text_result(std::string text) {
  base::Json item = base::Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  base::Json r = base::Json::object();
  r["content"] = base::Json::array({item});
  return r;
}

FakeReply standard_reply(const FakeRequest& request, std::optional<std::string> session) {
  const std::string method = request.method();
  const base::Json id =
      request.message.is_object() && request.message.contains("id") ? request.message["id"] : base::Json();
  if (method == "initialize") {
    base::Json r = base::Json::object();
    r["protocolVersion"] = "2025-06-18";
    r["capabilities"] = base::Json::object();
    r["serverInfo"] = base::Json::object({{"name", "fake"}, {"version", "1"}});
    return FakeReply::json(result_message(id, std::move(r)), session);
  }
  if (!request.message.contains("id")) return FakeReply::status_only(202);
  if (method == "tools/list") {
    base::Json tool = base::Json::object();
    tool["name"] = "echo";
    base::Json r = base::Json::object();
    r["tools"] = base::Json::array({tool});
    return FakeReply::json(result_message(id, std::move(r)), session);
  }
  if (method == "tools/call") {
    const base::Json& args = request.message["params"]["arguments"];
    std::string text = args.is_object() && args.contains("text") ? args["text"].get<std::string>() : "";
    return FakeReply::json(result_message(id, text_result(std::move(text))), session);
  }
  return FakeReply::json(result_message(id, base::Json::object()), session);
}

std::string node_modules_dir() { return std::string(MCP_SOURCE_DIR) + "/tests/mcp/node_modules"; }
std::string everything_server() {
  return node_modules_dir() + "/@modelcontextprotocol/server-everything/dist/index.js";
}
std::string filesystem_server() {
  return node_modules_dir() + "/@modelcontextprotocol/server-filesystem/dist/index.js";
}
std::string conformance_cli() { return node_modules_dir() + "/@modelcontextprotocol/conformance/dist/index.js"; }
std::string fake_stdio_server() { return std::string(MCP_SOURCE_DIR) + "/src/mcp/fake_stdio_server.py"; }

bool npm_peers_installed() {
  for (const std::string& path : {everything_server(), filesystem_server(), conformance_cli()}) {
    if (!std::filesystem::exists(path)) {
      test_support::skip_without("the MCP servers from npm",
                                 path + " is missing; run scripts/setup (or `cd tests/mcp && npm install`)");
      return false;
    }
  }
  return true;
}

int free_port() { return test_support::free_loopback_port(); }

EverythingHttpServer::EverythingHttpServer() : port_(free_port()) {
  const std::string script = everything_server();
  const std::string port_env = "PORT=" + std::to_string(port_);
  const char* path = std::getenv("PATH");
  const std::string path_env = std::string("PATH=") + (path ? path : "/usr/bin:/bin");
  std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                             const_cast<char*>("streamableHttp"), nullptr};
  std::vector<char*> envp = {const_cast<char*>(port_env.c_str()), const_cast<char*>(path_env.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int e = ::posix_spawnp(&pid, "node", &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (e != 0) throw std::runtime_error("cannot start node");
  pid_ = pid;
  for (int i = 0; i < 500; ++i) {
    if (test_support::accepts_on_loopback(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the everything server did not listen");
}

EverythingHttpServer::~EverythingHttpServer() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string EverythingHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

}  // namespace mcp::testing
