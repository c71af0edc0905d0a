// FakeWorkspaceManager: an in-process gRPC server of agent.WorkspaceManager on
// 127.0.0.1 for tests. Every one of the 64 RPCs is served by one scripted
// mechanism, and every request is recorded with its metadata.
//
//   FakeWorkspaceManager manager;                       // listening on start
//   manager.push("GetSession", Reply::message(session));         // next answer
//   manager.push("GetSession", Reply::status(grpc::StatusCode::UNAVAILABLE, "down"));
//   manager.set_default("PublishAgentEvent", Reply::hang());     // every answer
//   ... point the client at manager.address() ...
//   ASSERT_TRUE(manager.wait_for_requests("GetSession", 2, 5s));
//   auto sent = manager.requests_as<proto::GetSessionRequest>("GetSession");
//   manager.requests("GetSession")[0].metadata_value("authorization");
//
// A call takes the next queued reply of its method, else the method's
// default, else an empty response message (every field at its default).
// Methods are named as on the wire ("ListMCPTools"); an unknown name throws.
// Records and scripts survive stop()/restart(), which reuses the port.
//
// Threading: every member is safe from any thread. Handlers run on gRPC's
// server threads, never on the caller's; they must not call stop().
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "tests/support/test_certificates.h"

namespace test_support {

namespace detail {
class FakeCall;
class FakeService;
}  // namespace detail

using Metadata = std::multimap<std::string, std::string>;

// One request as it arrived at the fake.
struct RecordedRequest {
  std::string method;  // "GetSession"
  std::string body;    // the request message's bytes
  Metadata metadata;   // every key/value the client sent, keys lower-case
  std::chrono::steady_clock::time_point arrived;

  // The first value of `key`, if the client sent it.
  std::optional<std::string> metadata_value(std::string_view key) const;

  // The body parsed as T; throws std::runtime_error when it does not parse.
  template <class T>
  T as() const {
    T message;
    if (!message.ParseFromString(body)) throw std::runtime_error("recorded " + method + " request does not parse");
    return message;
  }
};

// What the fake does with one call.
class Reply {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Answer with this response message; its type must be the method's.
  static Reply message(const google::protobuf::Message& response);
  // Answer with these bytes as the response message, parsed or not.
  static Reply raw(std::string bytes);
  // Answer with each of these bytes as a message in turn, then end with
  // `code`: a faulty peer, since every RPC of the service is unary.
  static Reply stream(std::vector<std::string> messages, grpc::StatusCode code = grpc::StatusCode::OK,
                      std::string message = "");
  // Fail the call with this status.
  static Reply status(grpc::StatusCode code, std::string message = "");
  // Fail the call with any number as grpc-status, as a faulty peer might.
  static Reply status(int code, std::string message = "");
  // Never answer: the call stays open until the client cancels it (its
  // deadline passes) or the fake stops.
  static Reply hang();
  // Decide per request: the handler sees the request and returns the reply
  // (which may itself be delayed or hang).
  static Reply handler(Handler fn);
  template <class Request>
  static Reply handler(std::function<Reply(const Request&, const Metadata&)> fn) {
    return handler([fn = std::move(fn)](const RecordedRequest& r) { return fn(r.as<Request>(), r.metadata); });
  }

  // The same reply, sent only after `delay` (a client that gives up earlier
  // sees its own deadline).
  Reply after(std::chrono::milliseconds delay) const;

 private:
  friend class FakeWorkspaceManager;
  friend class detail::FakeCall;
  enum class Kind { bytes, stream, status, hang, handler };

  Kind kind_ = Kind::bytes;
  std::string bytes_;
  std::vector<std::string> stream_;  // Kind::stream, ended by code_ and status_message_
  std::string response_type_;        // full message name of a message(), for the type check
  // Kept as a number: a code beyond the enumeration must not be loaded as one.
  int code_ = 0;
  std::string status_message_;
  Handler handler_;
  std::chrono::milliseconds delay_{0};
};

class FakeWorkspaceManager {
 public:
  struct Options {
    // Serve TLS with a certificate for 127.0.0.1 and localhost, made for this
    // fake and signed by a CA of its own (ca_file()).
    bool tls = false;
  };

  // Starts listening on a free port of 127.0.0.1; throws if it cannot.
  FakeWorkspaceManager() : FakeWorkspaceManager(Options{}) {}
  explicit FakeWorkspaceManager(Options options);
  ~FakeWorkspaceManager();
  FakeWorkspaceManager(const FakeWorkspaceManager&) = delete;
  FakeWorkspaceManager& operator=(const FakeWorkspaceManager&) = delete;

  // "127.0.0.1:NNNN", the same across restart().
  std::string address() const;
  int port() const;
  // PEM file of the CA that signed the server certificate; TLS only.
  std::filesystem::path ca_file() const;

  // Queues `reply` as the next answer of `method` (after those queued before).
  void push(std::string_view method, Reply reply);
  // The answer of `method` whenever its queue is empty.
  void set_default(std::string_view method, Reply reply);

  // Every request that arrived, in arrival order; or those of one method.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method) const;
  template <class T>
  std::vector<T> requests_as(std::string_view method) const {
    std::vector<T> out;
    for (const RecordedRequest& r : requests(method)) out.push_back(r.as<T>());
    return out;
  }
  // How many calls of `method` arrived (each attempt of a retried call counts).
  size_t attempts(std::string_view method) const;
  // Waits until at least `count` calls of `method` arrived; false on timeout.
  bool wait_for_requests(std::string_view method, size_t count, std::chrono::milliseconds bound) const;

  // Stops serving: open calls (hanging or delayed) end with CANCELLED, new
  // connections are refused. restart() listens on the same port again.
  void stop();
  void restart();
  bool running() const;

 private:
  friend class detail::FakeCall;
  friend class detail::FakeService;
  struct Core;
  void start();

  std::shared_ptr<Core> core_;
  std::unique_ptr<TestCertificates> tls_;
  int port_ = 0;
};

}  // namespace test_support
