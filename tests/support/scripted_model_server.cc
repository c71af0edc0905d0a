#include "tests/support/scripted_model_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace test_support {
namespace {

constexpr auto kHeartbeatEvery = std::chrono::milliseconds(5);

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Json chunk_with_delta(Json delta, Json finish_reason = nullptr) {
  return Json{
      {"id", "chatcmpl-scripted"},
      {"object", "chat.completion.chunk"},
      {"created", 1700000000},
      {"model", "scripted-model"},
      {"choices",
       Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}})}};
}

// cpp-httplib listens with a backlog of 5: a batch of simultaneous requests
// (a run's sub-agents) overflows it and waits a second for the kernel to
// retry the dropped connections. Listens again with room on the socket that
// listens on `port` here.
void widen_backlog(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == own) continue;
    int listening = 0;
    socklen_t size = sizeof(listening);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.sin_family == AF_INET && ntohs(address.sin_port) == port) ::listen(fd, 256);
  }
  ::closedir(dir);
}

}  // namespace

// ---- replies and chunks ----

ModelReply ModelReply::error(int status, std::string body, std::string content_type) {
  ModelReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

ModelReply& ModelReply::send(std::string bytes) {
  steps.push_back({ModelReplyStep::Kind::kSend, std::move(bytes)});
  return *this;
}

ModelReply& ModelReply::event(const Json& chunk) { return send("data: " + chunk.dump() + "\n\n"); }
ModelReply& ModelReply::done() { return send("data: [DONE]\n\n"); }

ModelReply& ModelReply::stall() {
  steps.push_back({ModelReplyStep::Kind::kStall, {}});
  return *this;
}

ModelReply& ModelReply::stall_with_heartbeat() {
  steps.push_back({ModelReplyStep::Kind::kStallWithHeartbeat, {}});
  return *this;
}

ModelReply& ModelReply::cut() {
  steps.push_back({ModelReplyStep::Kind::kCut, {}});
  return *this;
}

ModelReply& ModelReply::pause(std::chrono::milliseconds how_long) {
  steps.push_back({ModelReplyStep::Kind::kPause, {}, how_long});
  return *this;
}

ModelReply& ModelReply::then_stray(std::chrono::milliseconds after, std::string bytes) {
  stray = Stray{after, std::move(bytes)};
  return *this;
}

std::string ModelReply::as_raw_response() const {
  std::string content = body;
  for (const auto& step : steps) {
    if (step.kind == ModelReplyStep::Kind::kSend) content += step.bytes;
  }
  std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") + "\r\n";
  out += "Content-Type: " + content_type + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n";
  return out + content;
}

namespace model_chunks {

Json text(std::string_view content) { return chunk_with_delta(Json{{"content", content}}); }

Json reasoning(std::string_view content) { return chunk_with_delta(Json{{"reasoning_content", content}}); }

Json tool_call(int index, std::string_view id, std::string_view name, std::string_view arguments) {
  Json call{{"index", index}};
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  Json function = Json::object();
  if (!name.empty()) function["name"] = name;
  function["arguments"] = arguments;
  call["function"] = std::move(function);
  return chunk_with_delta(Json{{"tool_calls", Json::array({std::move(call)})}});
}

Json finish(std::string_view reason) { return chunk_with_delta(Json::object(), reason); }

Json usage(const Json& usage) {
  return Json{{"id", "chatcmpl-scripted"},
              {"object", "chat.completion.chunk"},
              {"model", "scripted-model"},
              {"choices", Json::array()},
              {"usage", usage}};
}

}  // namespace model_chunks

std::optional<std::string> RecordedHttpRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == wanted) return v;
  }
  return std::nullopt;
}

Json RecordedHttpRequest::json() const {
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) throw std::runtime_error("recorded request body is not JSON");
  return j;
}

// ---- the server ----

struct ScriptedModelServer::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::deque<ModelReply> replies;
  std::vector<RecordedHttpRequest> requests;
  size_t client_closes = 0;
  size_t connections_opened = 0;
  size_t replies_played = 0;
  size_t strays_written = 0;
  std::vector<std::thread> stray_writers;
  bool stalls_released = false;
  bool stopping = false;
};

namespace {

// Many enough that a client never sees the server end a kept-alive
// connection on its own in a test.
constexpr size_t kRequestsPerConnection = 100000;

// httplib's task queue, given one task per accepted connection: counts them
// and serves each on a thread of its own, joined when the server stops.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::function<void()> on_connection) : on_connection_(std::move(on_connection)) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    on_connection_();
    std::lock_guard lock(mu_);
    // Joins the threads of connections that have ended, so a long run of
    // connections does not pile them up.
    std::erase_if(threads_, [](Served& s) {
      if (!s.ended->load()) return false;
      s.thread.join();
      return true;
    });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Served{std::thread([fn = std::move(fn), ended] {
                                fn();
                                ended->store(true);
                              }),
                              ended});
  }

  void shutdown() override {
    std::vector<Served> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& s : threads) s.thread.join();
  }

 private:
  struct Served {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::function<void()> on_connection_;
  std::mutex mu_;
  std::vector<Served> threads_;
};

// Ends the connections the server accepted on `port` (sockets whose own end
// is that port and that do not listen), so that threads waiting on an idle
// kept-alive connection see its end at once instead of after the keep-alive
// time-out.
void shut_down_accepted(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == own) continue;
    int listening = 0;
    socklen_t size = sizeof(listening);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening != 0) continue;
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.sin_family == AF_INET && ntohs(address.sin_port) == port) ::shutdown(fd, SHUT_RDWR);
  }
  ::closedir(dir);
}

// A descriptor of its own for the connection the server accepted on `port`
// from `client_port`, or -1.
int dup_accepted(int port, int client_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  const int own = ::dirfd(dir);
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == own) continue;
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.sin_family != AF_INET || ntohs(address.sin_port) != port) continue;
    sockaddr_in peer{};
    length = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (ntohs(peer.sin_port) == client_port) {
      found = ::dup(fd);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

ScriptedModelServer::ScriptedModelServer() : state_(std::make_shared<State>()), server_(new httplib::Server) {
  // cpp-httplib writes without MSG_NOSIGNAL: a client that hangs up must not
  // kill the test process. The agent ignores SIGPIPE for the same reason.
  std::signal(SIGPIPE, SIG_IGN);
  // Connections are kept alive, as a model proxy keeps them, so a client's
  // reuse of its connections shows in connections_opened(). Each connection
  // is served on a thread of its own: a batch of simultaneous requests must
  // not wait for a worker held by another client's idle connection.
  server_->set_keep_alive_max_count(kRequestsPerConnection);
  // Each event goes out as it is written, as a streaming proxy sends it: on
  // a kept connection, Nagle's wait for the client's delayed ACK would hold
  // every small write back some 40 ms.
  server_->set_tcp_nodelay(true);
  server_->new_task_queue = [state = state_] {
    return new ConnectionThreads([state] {
      std::lock_guard lock(state->mu);
      ++state->connections_opened;
      state->changed.notify_all();
    });
  };
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedHttpRequest rec{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(lower(k), v);
    ModelReply reply;
    {
      std::lock_guard lock(state_->mu);
      state_->requests.push_back(std::move(rec));
      if (state_->replies.empty()) {
        reply = ModelReply::error(500, R"({"error":{"message":"no scripted reply"}})");
      } else {
        reply = std::move(state_->replies.front());
        state_->replies.pop_front();
      }
      state_->changed.notify_all();
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.steps.empty()) {
      res.set_content(reply.body, reply.content_type.c_str());
      return;
    }
    auto shared = std::make_shared<ModelReply>(std::move(reply));
    res.set_chunked_content_provider(shared->content_type,
                                     [this, shared, client_port = req.remote_port](size_t, httplib::DataSink& sink) {
                                       return play(*shared, &sink, client_port);
                                     });
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("scripted model server could not bind 127.0.0.1");
  widen_backlog(port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedModelServer::~ScriptedModelServer() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  server_->stop();
  shut_down_accepted(port_);
  thread_.join();
  std::vector<std::thread> writers;
  {
    std::lock_guard lock(state_->mu);
    writers.swap(state_->stray_writers);
  }
  for (auto& w : writers) w.join();
}

void ScriptedModelServer::write_stray_later(const ModelReply::Stray& stray, int client_port) {
  // Taken now, while the connection is surely open: the writer's descriptor
  // stays this connection's whatever the server closes meanwhile.
  const int fd = dup_accepted(port_, client_port);
  if (fd < 0) return;
  std::lock_guard guard(state_->mu);
  state_->stray_writers.emplace_back([state = state_, stray, fd] {
    {
      std::unique_lock lock(state->mu);
      state->changed.wait_for(lock, stray.after, [&] { return state->stopping; });
    }
    (void)!::send(fd, stray.bytes.data(), stray.bytes.size(), MSG_NOSIGNAL);
    ::close(fd);
    std::lock_guard lock(state->mu);
    ++state->strays_written;
    state->changed.notify_all();
  });
}

bool ScriptedModelServer::play(const ModelReply& reply, void* sink_ptr, int client_port) {
  auto& sink = *static_cast<httplib::DataSink*>(sink_ptr);
  auto client_closed = [this] {
    std::lock_guard lock(state_->mu);
    ++state_->client_closes;
    state_->changed.notify_all();
    return false;
  };
  for (const auto& step : reply.steps) {
    switch (step.kind) {
      case ModelReplyStep::Kind::kSend:
        if (!sink.write(step.bytes.data(), step.bytes.size())) return client_closed();
        break;
      case ModelReplyStep::Kind::kStall: {
        std::unique_lock lock(state_->mu);
        state_->changed.wait(lock, [&] { return state_->stalls_released || state_->stopping; });
        break;
      }
      case ModelReplyStep::Kind::kStallWithHeartbeat:
        for (;;) {
          {
            std::unique_lock lock(state_->mu);
            if (state_->changed.wait_for(lock, kHeartbeatEvery,
                                         [&] { return state_->stalls_released || state_->stopping; })) {
              break;
            }
          }
          static constexpr std::string_view kBeat = ": heartbeat\n";
          if (!sink.write(kBeat.data(), kBeat.size())) return client_closed();
        }
        break;
      case ModelReplyStep::Kind::kPause: {
        std::unique_lock lock(state_->mu);
        state_->changed.wait_for(lock, step.pause, [&] { return state_->stopping; });
        break;
      }
      case ModelReplyStep::Kind::kCut: return false;  // the server drops the connection mid-body
    }
  }
  sink.done();
  if (reply.stray) write_stray_later(*reply.stray, client_port);
  std::lock_guard lock(state_->mu);
  ++state_->replies_played;
  state_->changed.notify_all();
  return true;
}

std::string ScriptedModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void ScriptedModelServer::push(ModelReply reply) {
  std::lock_guard lock(state_->mu);
  state_->replies.push_back(std::move(reply));
}

std::vector<RecordedHttpRequest> ScriptedModelServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

size_t ScriptedModelServer::request_count() const {
  std::lock_guard lock(state_->mu);
  return state_->requests.size();
}

bool ScriptedModelServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

size_t ScriptedModelServer::connections_opened() const {
  std::lock_guard lock(state_->mu);
  return state_->connections_opened;
}

size_t ScriptedModelServer::replies_played() const {
  std::lock_guard lock(state_->mu);
  return state_->replies_played;
}

size_t ScriptedModelServer::client_closes() const {
  std::lock_guard lock(state_->mu);
  return state_->client_closes;
}

bool ScriptedModelServer::wait_for_client_closes(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->client_closes >= n; });
}

size_t ScriptedModelServer::strays_written() const {
  std::lock_guard lock(state_->mu);
  return state_->strays_written;
}

bool ScriptedModelServer::wait_for_strays(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->strays_written >= n; });
}

void ScriptedModelServer::release_stalls() {
  std::lock_guard lock(state_->mu);
  state_->stalls_released = true;
  state_->changed.notify_all();
}

}  // namespace test_support
