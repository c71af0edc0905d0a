#include "http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/task.h"
#include "runtime/testing.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/test_certificates.h"

namespace http {
namespace {

using runtime::Task;
using test_support::ModelReply;
using test_support::ScriptedModelServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::shared_ptr<Client> make_client(ClientOptions options = {}) {
  auto client = Client::create(std::move(options));
  EXPECT_TRUE(client.has_value());
  return *client;
}

Request post(const ScriptedModelServer& server, std::string body = "{}") {
  return Request{
      "POST", server.base_url() + "/chat/completions", {{"content-type", "application/json"}}, std::move(body)};
}

RetryPolicy fast_retries(std::string host) { return RetryPolicy{std::move(host), {503}, 2, 0.2, 1ms}; }

TEST(HttpClient, HeadersArriveBeforeTheBodyAndChunksFollow) {
  ScriptedModelServer server;
  server.push(ModelReply::stream().send("first").stall().send("second"));
  auto client = make_client({.default_headers = {{"x-default", "yes"}}});
  runtime::testing::run([&]() -> Task<void> {
    auto response = co_await client->send(post(server, R"({"q":1})"));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return;
    // The server is stalled after its first chunk: the status is already here.
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->header("Content-Type").value_or(""), "text/event-stream");
    auto first = co_await response->next_chunk();
    EXPECT_EQ(first.value().value_or(""), "first");
    server.release_stalls();
    auto rest = co_await response->read_all();
    EXPECT_EQ(rest.value_or(""), "second");
  });
  ASSERT_EQ(server.request_count(), 1u);
  const auto sent = server.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/chat/completions");
  EXPECT_EQ(sent.body, R"({"q":1})");
  EXPECT_EQ(sent.header("x-default").value_or(""), "yes");
  EXPECT_EQ(sent.header("content-type").value_or(""), "application/json");
  EXPECT_FALSE(sent.header("expect").has_value());
}

TEST(HttpClient, ErrorStatusIsAResponseWithItsBody) {
  ScriptedModelServer server;
  server.push(ModelReply::error(404, R"({"error":"no such model"})"));
  auto client = make_client();
  runtime::testing::run([&]() -> Task<void> {
    auto response = co_await client->send(post(server));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return;
    EXPECT_EQ(response->status(), 404);
    EXPECT_EQ((co_await response->read_all()).value_or(""), R"({"error":"no such model"})");
  });
}

TEST(HttpClient, RetriesListedStatusesOnItsHostOnly) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // what the server answers, in order
    std::string policy_host;
    int want_status;
    size_t want_requests;
  };
  const std::vector<Case> cases = {
      {"two 503s then 200", {503, 503, 200}, "127.0.0.1", 200, 3},
      {"three 503s exhaust the retries", {503, 503, 503, 200}, "127.0.0.1", 503, 3},
      {"an unlisted status is final", {429, 200}, "127.0.0.1", 429, 1},
      {"another host is never retried", {503, 200}, "localhost", 503, 1},
      {"no host in the policy retries nothing", {503, 200}, "", 503, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModelServer server;
    for (int status : c.statuses) {
      server.push(status == 200 ? ModelReply::stream().send("ok") : ModelReply::error(status, "busy"));
    }
    auto client = make_client({.retry = fast_retries(c.policy_host)});
    runtime::testing::run([&]() -> Task<void> {
      auto response = co_await client->send(post(server));
      EXPECT_TRUE(response.has_value());
      if (response) {
        EXPECT_EQ(response->status(), c.want_status);
      }
    });
    EXPECT_EQ(server.request_count(), c.want_requests);
  }
}

TEST(HttpClient, AttemptWithoutResponseIsRetriedThenReported) {
  int port = 0;
  {
    ScriptedModelServer gone;  // a port that nobody listens on any more
    port = gone.port();
  }
  auto client = make_client({.retry = fast_retries("127.0.0.1")});
  runtime::testing::run([&]() -> Task<void> {
    Request request{"GET", "http://127.0.0.1:" + std::to_string(port) + "/v1/models", {}, {}};
    auto response = co_await client->send(std::move(request));
    EXPECT_FALSE(response.has_value());
    if (!response) {
      EXPECT_THAT(response.error().to_string(), StartsWith("http client: "));
      EXPECT_THAT(response.error().to_string(), HasSubstr("connection refused"));
    }
  });
}

// A listener that never accepts, its queue already full: a new connection
// attempt gets no answer, as from a host that has gone away.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 3; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(50ms);  // let the handshakes fill the queue
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(HttpClient, ATimeOutBeforeAnyConnectionSaysSo) {
  FullListener listener;
  auto connecting = make_client({.connect_timeout = 200ms, .total_timeout = 5s});
  ScriptedModelServer server;
  server.push(ModelReply::stream().stall());
  auto answering = make_client({.connect_timeout = 5s, .total_timeout = 300ms});
  runtime::testing::run([&]() -> Task<void> {
    Request request{"GET", "http://127.0.0.1:" + std::to_string(listener.port()) + "/", {}, {}};
    auto unreached = co_await connecting->send(std::move(request));
    EXPECT_FALSE(unreached.has_value());
    if (!unreached) {
      EXPECT_THAT(unreached.error().to_string(), HasSubstr("failed: timed out while connecting"));
    }

    auto slow = co_await answering->send(post(server));
    std::string text;
    if (!slow) {
      text = slow.error().to_string();
    } else {
      auto body = co_await slow->read_all();
      text = body ? std::string("no failure") : body.error().to_string();
    }
    EXPECT_THAT(text, HasSubstr("timed out"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("while connecting")));
  });
  server.release_stalls();
}

// A peer that answers "/ok" at once and, on the connection it keeps open,
// holds "/hang" before any header and "/stall-body" after its headers and
// first chunk, until released. It records the client port of each request.
class HangingPeer {
 public:
  HangingPeer() {
    server_.Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content("fine", "text/plain");
    });
    server_.Get("/hang", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      hold();
      res.set_content("late", "text/plain");
    });
    server_.Get("/stall-body", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("x", 1);
        hold();
        sink.done();
        return true;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~HangingPeer() {
    released_ = true;
    server_.stop();
    thread_.join();
  }
  Request get(std::string_view path) const {
    return Request{"GET", "http://127.0.0.1:" + std::to_string(port_) + std::string(path), {}, {}};
  }
  std::vector<int> client_ports() const {
    std::lock_guard lock(mu_);
    return ports_;
  }

 private:
  void note(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    ports_.push_back(req.remote_port);
  }
  void hold() const {
    for (int i = 0; i < 1000 && !released_; ++i) std::this_thread::sleep_for(10ms);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> released_{false};
  mutable std::mutex mu_;
  std::vector<int> ports_;
};

// A kept-alive connection has no connect time of its own: a request that
// times out on it, before its headers or after them, was still connected.
TEST(HttpClient, ATimeOutOnAReusedConnectionIsNotAConnectFailure) {
  HangingPeer peer;
  auto client = make_client({.connect_timeout = 5s, .total_timeout = 1500ms});
  runtime::testing::run([&]() -> Task<void> {
    struct Case {
      const char* name;
      std::string_view path;
    };
    const Case cases[] = {{"no headers yet", "/hang"}, {"headers in, body stalled", "/stall-body"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto opened = co_await client->send(peer.get("/ok"));
      EXPECT_TRUE(opened.has_value());
      if (!opened) co_return;
      auto fine = co_await opened->read_all();
      EXPECT_TRUE(fine.has_value());

      std::string text = "no failure";
      auto slow = co_await client->send(peer.get(c.path));
      if (!slow) {
        text = slow.error().to_string();
      } else {
        auto body = co_await slow->read_all();
        if (!body) text = body.error().to_string();
      }
      EXPECT_THAT(text, HasSubstr("failed: timed out"));
      EXPECT_THAT(text, ::testing::Not(HasSubstr("while connecting")));
    }
  });
  // Each slow request went out on the connection the answer before it used.
  const std::vector<int> ports = peer.client_ports();
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[2], ports[3]);
}

TEST(HttpClient, CancellingTheReaderClosesTheConnectionAtOnce) {
  ScriptedModelServer server;
  server.push(ModelReply::stream().send("data: {}\n\n").stall_with_heartbeat());
  auto client = make_client();
  runtime::testing::run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto got_first = std::make_shared<bool>(false);
    auto reader =
        runtime::spawn(ex, [](std::shared_ptr<Client> c, Request r, std::shared_ptr<bool> first) -> Task<void> {
          auto response = co_await c->send(std::move(r));
          if (!response) co_return;
          (void)co_await response->next_chunk();
          *first = true;
          for (;;) {
            auto chunk = co_await response->next_chunk();
            if (!chunk || !*chunk) co_return;
          }
        }(client, post(server), got_first));
    EXPECT_TRUE(co_await runtime::testing::yield_until([&] { return *got_first; }, 1'000'000));
    reader.abort();
    auto outcome = co_await reader.join();
    EXPECT_TRUE(outcome.aborted());
    // Blocks the loop on purpose: the abort itself must have closed the
    // connection, with no further turn of the loop.
    EXPECT_TRUE(server.wait_for_client_closes(1, 5s));
  });
}

TEST(HttpClient, BodyBeyondTheLimitFails) {
  ScriptedModelServer server;
  server.push(ModelReply::stream().send(std::string(600, 'a')).send(std::string(600, 'b')));
  auto client = make_client({.max_response_bytes = 1000});
  runtime::testing::run([&]() -> Task<void> {
    auto response = co_await client->send(post(server));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return;
    auto body = co_await response->read_all();
    EXPECT_FALSE(body.has_value());
    if (!body) {
      EXPECT_THAT(body.error().to_string(), HasSubstr("exceeds 1000 bytes"));
    }
  });
}

TEST(HttpClient, SilentServerHitsTheIdleTimeout) {
  ScriptedModelServer server;
  server.push(ModelReply::stream().send("x").stall());
  // The window also covers connecting and the first bytes, which a loaded
  // machine can delay by tens of milliseconds: the silence after them is the
  // point, not the width.
  auto client = make_client({.idle_timeout = 500ms});
  runtime::testing::run([&]() -> Task<void> {
    auto response = co_await client->send(post(server));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return;
    auto body = co_await response->read_all();
    EXPECT_FALSE(body.has_value());
    if (!body) {
      EXPECT_THAT(body.error().to_string(), HasSubstr("timed out"));
    }
  });
  server.release_stalls();
}

TEST(HttpClient, CutConnectionIsAnError) {
  ScriptedModelServer server;
  server.push(ModelReply::stream().send("partial").cut());
  auto client = make_client();
  runtime::testing::run([&]() -> Task<void> {
    auto response = co_await client->send(post(server));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return;
    auto body = co_await response->read_all();
    EXPECT_FALSE(body.has_value());
    if (!body) {
      EXPECT_THAT(body.error().to_string(), HasSubstr("connection closed before the response was complete"));
    }
  });
}

TEST(HttpClient, LargeBodyReadSlowlyArrivesWhole) {
  // More than the pause threshold, read in small steps, so curl is paused and
  // resumed on the way.
  ScriptedModelServer server;
  ModelReply reply = ModelReply::stream();
  std::string expected;
  for (int i = 0; i < 48; ++i) {
    std::string piece(64 * 1024, static_cast<char>('a' + i % 26));
    expected += piece;
    reply.send(std::move(piece));
  }
  server.push(std::move(reply));
  auto client = make_client();
  runtime::testing::run([&]() -> Task<void> {
    auto response = co_await client->send(post(server));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return;
    (void)co_await runtime::testing::yield_until([] { return false; }, 2000);  // let curl fill our buffer
    std::string body;
    for (;;) {
      auto chunk = co_await response->next_chunk();
      EXPECT_TRUE(chunk.has_value());
      if (!chunk || !*chunk) break;
      body += **chunk;
    }
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected);
  });
}

// A body of `size` bytes made as it is read (byte i is 'a' + i % 23), whose
// reader may stop short of what the source announces.
class MadeBody final : public BodySource {
 public:
  explicit MadeBody(uint64_t size, uint64_t gives = UINT64_MAX) : size_(size), gives_(std::min(size, gives)) {}
  uint64_t size() const override { return size_; }
  std::unique_ptr<BodyReader> open() const override {
    ++opened;
    return std::make_unique<Reader>(gives_);
  }
  std::string text() const {
    std::string out;
    for (uint64_t i = 0; i < size_; ++i) out.push_back(static_cast<char>('a' + i % 23));
    return out;
  }
  mutable std::atomic<int> opened{0};

 private:
  struct Reader final : BodyReader {
    explicit Reader(uint64_t end) : end(end) {}
    size_t read(char* out, size_t n) override {
      size_t k = 0;
      for (; k < n && at < end; ++k, ++at) out[k] = static_cast<char>('a' + at % 23);
      return k;
    }
    uint64_t end;
    uint64_t at = 0;
  };
  uint64_t size_;
  uint64_t gives_;
};

Request post_streamed(const ScriptedModelServer& server, std::shared_ptr<const BodySource> body) {
  Request request = post(server, "not sent");
  request.streamed_body = std::move(body);
  return request;
}

TEST(HttpClient, StreamedBodyGoesOutWholeWithItsLengthOnEveryAttempt) {
  ScriptedModelServer server;
  server.push(ModelReply::error(503, "busy"));
  server.push(ModelReply::error(503, "busy"));
  server.push(ModelReply::stream().send("ok"));
  auto body = std::make_shared<MadeBody>(3u << 20);
  auto client = make_client({.retry = fast_retries("127.0.0.1")});
  runtime::testing::run([&]() -> Task<void> {
    auto response = co_await client->send(post_streamed(server, body));
    EXPECT_TRUE(response.has_value());
    if (response) {
      EXPECT_EQ(response->status(), 200);
    }
  });
  const std::string expected = body->text();
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& request : sent) {
    EXPECT_EQ(request.header("content-length").value_or(""), std::to_string(expected.size()));
    EXPECT_FALSE(request.header("transfer-encoding").has_value());
    EXPECT_EQ(request.body.size(), expected.size());
    EXPECT_TRUE(request.body == expected);
  }
  EXPECT_EQ(body->opened.load(), 3);
}

// A model request's body holds the history's tool answers; the reply may
// stream for minutes after the last byte went out.
TEST(HttpClient, StreamedBodyIsLetGoOnceSentAndTheReplyHasBegun) {
  ScriptedModelServer server;
  server.push(ModelReply::stream().send("first").stall().send("second"));
  auto body = std::make_shared<MadeBody>(3u << 20);
  const std::string expected = body->text();
  const std::weak_ptr<const BodySource> held = body;
  auto client = make_client();
  runtime::testing::run([&]() -> Task<void> {
    auto response = co_await client->send(post_streamed(server, std::move(body)));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return;
    auto first = co_await response->next_chunk();
    EXPECT_EQ(first.value().value_or(""), "first");
    EXPECT_TRUE(held.expired());  // the reply is stalled, the transfer open
    server.release_stalls();
    EXPECT_EQ((co_await response->read_all()).value_or(""), "second");
  });
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(server.requests()[0].body == expected);
}

TEST(HttpClient, StreamedBodyThatEndsShortOfItsLengthFails) {
  ScriptedModelServer server;
  server.push(ModelReply::stream().send("ok"));
  auto client = make_client({.total_timeout = 20s});
  runtime::testing::run([&]() -> Task<void> {
    auto response = co_await client->send(post_streamed(server, std::make_shared<MadeBody>(100000, 1000)));
    EXPECT_FALSE(response.has_value());
    if (!response) {
      EXPECT_THAT(response.error().to_string(), HasSubstr("did not have the length announced"));
    }
  });
}

// A keep-alive peer on 127.0.0.1 that answers the first request, reads the
// second one whole on the same connection and closes without a word, as a
// server does when it drops an idle connection as the request arrives; the
// third (curl's repeat on a fresh connection) is answered. Records the
// bodies in arrival order.
class DroppingPeer {
 public:
  DroppingPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DroppingPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  // One request's body, or nullopt when the connection ended first.
  std::optional<std::string> read_request(int fd, std::string& buffered) {
    size_t end;
    while ((end = buffered.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(fd, buffered)) return std::nullopt;
    }
    const std::string head = buffered.substr(0, end);
    buffered.erase(0, end + 4);
    size_t length = 0;
    if (const size_t at = head.find("ontent-Length: "); at != std::string::npos) {
      length = std::stoull(head.substr(at + 15));
    }
    while (buffered.size() < length) {
      if (!fill(fd, buffered)) return std::nullopt;
    }
    std::string body = buffered.substr(0, length);
    buffered.erase(0, length);
    std::lock_guard lock(mu_);
    bodies_.push_back(body);
    return body;
  }
  static bool fill(int fd, std::string& buffered) {
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffered.append(chunk, static_cast<size_t>(n));
    return true;
  }
  static void answer(int fd, bool keep_alive) {
    const std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: ") +
                              (keep_alive ? "keep-alive" : "close") + "\r\n\r\nok";
    (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  void serve() {
    const int first = ::accept(listener_, nullptr, nullptr);
    if (first < 0) return;
    std::string buffered;
    if (read_request(first, buffered)) answer(first, true);
    (void)read_request(first, buffered);
    ::close(first);
    const int second = ::accept(listener_, nullptr, nullptr);
    if (second < 0) return;
    buffered.clear();
    if (read_request(second, buffered)) answer(second, false);
    ::close(second);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

TEST(HttpClient, StreamedBodyIsReadAgainWhenCurlRepeatsTheRequest) {
  DroppingPeer peer;
  auto first = std::make_shared<MadeBody>(1000);
  auto second = std::make_shared<MadeBody>(300000);
  const std::vector<std::shared_ptr<MadeBody>> in_order = {first, second};
  auto client = make_client();
  runtime::testing::run([&]() -> Task<void> {
    for (const auto& body : in_order) {
      Request request{"POST", peer.url(), {}, {}, body};
      auto response = co_await client->send(std::move(request));
      EXPECT_TRUE(response.has_value());
      if (!response) {
        ADD_FAILURE() << response.error().to_string();
        co_return;
      }
      EXPECT_EQ(response->status(), 200);
      EXPECT_EQ((co_await response->read_all()).value_or(""), "ok");
    }
  });
  const auto bodies = peer.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_TRUE(bodies[0] == first->text());
  EXPECT_TRUE(bodies[1] == second->text());
  EXPECT_TRUE(bodies[2] == second->text());  // the repeat, read from the start
  EXPECT_EQ(second->opened.load(), 2);
}

TEST(HttpClient, TlsPeerOutsideTheTrustedRootsIsRefused) {
  // Signed by the test CA, which the client's roots do not hold.
  const test_support::TestCertificates certs;
  httplib::SSLServer server(certs.server_cert_file().c_str(), certs.server_key_file().c_str());
  std::atomic<int> served{0};
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("secret", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  auto client = make_client();
  runtime::testing::run([&]() -> Task<void> {
    Request request{"GET", "https://127.0.0.1:" + std::to_string(port) + "/", {}, {}};
    auto response = co_await client->send(std::move(request));
    EXPECT_FALSE(response.has_value());
    if (!response) {
      EXPECT_THAT(response.error().to_string(), HasSubstr("certificate"));
    }
  });
  server.stop();
  thread.join();
  EXPECT_EQ(served.load(), 0);
}

TEST(HttpClient, RefusesHeaderValuesThatWouldSplitTheHeader) {
  auto bad = Client::create({.default_headers = {{"x-litellm-tags", "nivra:a\nb"}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "http client: invalid value for header x-litellm-tags");
  EXPECT_TRUE(Client::create({.default_headers = {{"x-tab", "a\tb"}}}).has_value());
  EXPECT_FALSE(check_header_value("x", std::string("a\x7f", 2)).has_value());
}

TEST(HttpUrl, DisplayDropsUserInfoAndQuery) {
  EXPECT_EQ(url_for_display("https://user:secret@example.com:8443/v1/chat?key=abc#x"),
            "https://example.com:8443/v1/chat");
  EXPECT_EQ(url_host("http://localhost:4000/v1"), "localhost");
  EXPECT_EQ(url_host("not a url"), "");
  EXPECT_EQ(url_host(""), "");
}

TEST(RetryBudget, ReserveThenAShareOfTheRequestsOfTheWindow) {
  base::ManualClock clock;
  RetryBudget budget(0.2, clock);
  for (unsigned i = 0; i < RetryBudget::kReserve; ++i) EXPECT_TRUE(budget.withdraw());
  EXPECT_FALSE(budget.withdraw());
  for (int i = 0; i < 10; ++i) budget.deposit();  // 20 % of 10 requests: two more retries
  EXPECT_TRUE(budget.withdraw());
  EXPECT_TRUE(budget.withdraw());
  EXPECT_FALSE(budget.withdraw());
  clock.advance(RetryBudget::kWindow);  // the window has moved on
  EXPECT_TRUE(budget.withdraw());
}

}  // namespace
}  // namespace http
