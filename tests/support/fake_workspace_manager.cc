/*
 * Runs a generic gRPC server that checks each method path against the linked service descriptor
 * and answers from scripts. A FakeCall reads one message, records it in Core, takes a reply and
 * resolves handlers, then answers at once, through the Timer, or not at all. Core's mutex guards
 * the scripts, records and server, which test threads and gRPC threads share. A reply and a
 * cancellation can race, so whichever wins CallState::claim() finishes the call. Calls hold plain
 * pointers into Core, so the server is shut down before Core goes.
 */
#include "tests/support/fake_workspace_manager.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "proto/workspace_manager.h"

namespace test_support {
namespace {

constexpr std::string_view kService = "agent.WorkspaceManager";
constexpr std::string_view kPathPrefix = "/agent.WorkspaceManager/";

// The service's own description of `method`, or null when it has none.
const google::protobuf::MethodDescriptor* find_method(std::string_view method) {
  // The generated pool holds the descriptors compiled into the program, so names are checked
  // against the real proto. The match is case-sensitive.
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(kService));
  return service ? service->FindMethodByName(std::string(method)) : nullptr;
}

// For names a test passes in: a misspelt method throws here, where it would otherwise look like a
// method that was never called.
const google::protobuf::MethodDescriptor& method_descriptor(std::string_view method) {
  const auto* found = find_method(method);
  if (found == nullptr)
    throw std::invalid_argument("agent.WorkspaceManager has no method \"" + std::string(method) + "\"");
  return *found;
}

// Runs closures at their due time on one thread of its own, so delayed
// replies need no thread each. Pending closures are dropped at destruction.
class Timer {
 public:
  Timer() : thread_([this] { run(); }) {}
  // The join waits for a closure that is already running; the flag is set under the lock so that
  // run() cannot miss it between its check and its wait.
  ~Timer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void at(std::chrono::steady_clock::time_point due, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      // A multimap, so closures due at the same instant are all kept. The notify below makes run()
      // look again, since the new entry may be due before the one it sleeps for.
      due_.emplace(due, std::move(fn));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        // After any wake-up the loop starts over and reads the first entry afresh, so an earlier
        // arrival, a spurious wake-up and a stop are all handled alike.
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      due_.erase(first);
      // The closure runs unlocked, so at() never blocks behind it. Closures run one after another,
      // and a slow one holds up those due after it.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after the members it uses
};

}  // namespace

// The lookup is exact and the keys are stored in lower case, so `key` must be lower-case too.
std::optional<std::string> RecordedRequest::metadata_value(std::string_view key) const {
  auto it = metadata.find(std::string(key));
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

Reply Reply::message(const google::protobuf::Message& response) {
  Reply r;
  r.kind_ = Kind::bytes;
  r.bytes_ = response.SerializeAsString();
  // Remembered for check_reply_type(); the other factories leave it empty, which skips the type
  // check.
  r.response_type_ = response.GetDescriptor()->full_name();
  return r;
}

Reply Reply::raw(std::string bytes) {
  Reply r;
  r.kind_ = Kind::bytes;
  r.bytes_ = std::move(bytes);
  return r;
}

Reply Reply::stream(std::vector<std::string> messages, grpc::StatusCode code, std::string message) {
  Reply r;
  r.kind_ = Kind::stream;
  r.stream_ = std::move(messages);
  r.code_ = static_cast<int>(code);
  r.status_message_ = std::move(message);
  return r;
}

Reply Reply::status(grpc::StatusCode code, std::string message) {
  return status(static_cast<int>(code), std::move(message));
}

Reply Reply::status(int code, std::string message) {
  Reply r;
  r.kind_ = Kind::status;
  r.code_ = code;
  r.status_message_ = std::move(message);
  return r;
}

Reply Reply::hang() {
  Reply r;
  r.kind_ = Kind::hang;
  return r;
}

Reply Reply::handler(Handler fn) {
  Reply r;
  r.kind_ = Kind::handler;
  r.handler_ = std::move(fn);
  return r;
}

// Delays add up: after(10ms).after(20ms) waits 30ms. The original reply is left unchanged.
Reply Reply::after(std::chrono::milliseconds delay) const {
  Reply r = *this;
  r.delay_ += delay;
  return r;
}

// The state every call shares: scripts, records and the running server.
struct FakeWorkspaceManager::Core {
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::map<std::string, std::deque<Reply>, std::less<>> queues;
  std::map<std::string, Reply, std::less<>> defaults;
  std::vector<RecordedRequest> records;

  // Declared before the server so it is destroyed after it: delayed replies
  // may still fire while the server shuts down.
  Timer timer;
  std::unique_ptr<grpc::CallbackGenericService> service;
  std::unique_ptr<grpc::Server> server;

  // Each call uses up one queued reply. The lock is released on return, before a handler runs, so
  // a handler may itself push replies or read the records.
  Reply take_reply(const std::string& method) {
    std::lock_guard lock(mu);
    if (auto q = queues.find(method); q != queues.end() && !q->second.empty()) {
      Reply r = std::move(q->second.front());
      q->second.pop_front();
      return r;
    }
    // Returns a copy, so the default stays in place for later calls.
    if (auto d = defaults.find(method); d != defaults.end()) return d->second;
    // Zero bytes parse as a message with every field at its default.
    return Reply::raw("");
  }

  // Called before the reply is chosen, so a request that is left hanging or fails still counts,
  // and a handler finds its own request among the records.
  void record(RecordedRequest request) {
    {
      std::lock_guard lock(mu);
      records.push_back(std::move(request));
    }
    arrived.notify_all();
  }
};

namespace {

// Whether the call has been answered; the one thread that claims it calls
// Finish, after which gRPC may destroy the reactor at any time.
struct CallState {
  std::mutex mu;
  bool finished = false;
  bool claim() {
    std::lock_guard lock(mu);
    if (finished) return false;
    finished = true;
    return true;
  }
};

}  // namespace

namespace detail {

class FakeCall final : public grpc::ServerGenericBidiReactor {
 public:
  // A path such as "/agent.WorkspaceManager/GetSession" is cut down to "GetSession". Any other
  // path is finished right here: no read is started, so OnReadDone never runs for it, core_ stays
  // null and nothing is recorded.
  FakeCall(FakeWorkspaceManager::Core* core, Timer* timer, grpc::GenericCallbackServerContext* ctx)
      : timer_(timer), state_(std::make_shared<CallState>()) {
    const std::string& path = ctx->method();
    if (path.rfind(kPathPrefix, 0) != 0 || !find_method(std::string_view(path).substr(kPathPrefix.size()))) {
      finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no such method: " + path));
      return;
    }
    core_ = core;
    request_.method = path.substr(kPathPrefix.size());
    request_.arrived = std::chrono::steady_clock::now();
    for (const auto& [key, value] : ctx->client_metadata()) {
      // Copied into strings because gRPC's views last no longer than the call, while the record
      // outlives it.
      request_.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    StartRead(&incoming_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
      return;
    }
    std::vector<grpc::Slice> slices;
    if (!incoming_.Dump(&slices).ok()) {
      finish(grpc::Status(grpc::StatusCode::INTERNAL, "unreadable request message"));
      return;
    }
    // One message may arrive in several slices; joined in order they are the bytes the client
    // sent.
    for (const grpc::Slice& s : slices) request_.body.append(reinterpret_cast<const char*>(s.begin()), s.size());
    const RecordedRequest request = request_;
    core_->record(request_);

    Reply reply = core_->take_reply(request.method);
    std::chrono::milliseconds delay{0};
    // A handler may return another handler, so this repeats until a plain reply is left, adding up
    // the delays: a handler delayed by 10ms that returns a message delayed by 20ms answers after
    // 30ms. A reply made by a handler does not pass check_reply_type().
    while (reply.kind_ == Reply::Kind::handler) {
      delay += reply.delay_;
      try {
        reply = reply.handler_(request);
      } catch (const std::exception& e) {
        // An exception, including one from a request body that does not parse, becomes an INTERNAL
        // status the client can see instead of escaping into gRPC's thread.
        reply = Reply::status(grpc::StatusCode::INTERNAL, std::string("fake handler threw: ") + e.what());
      }
    }
    delay += reply.delay_;
    if (delay.count() > 0) {
      timer_->at(std::chrono::steady_clock::now() + delay, [this, state = state_, reply = std::move(reply)] {
        // A delayed hang stays open for OnCancel to finish. A
        // call cancelled meanwhile was finished by OnCancel and
        // `this` may be gone: claim before touching it.
        if (reply.kind_ == Reply::Kind::hang) return;
        if (state->claim()) respond_claimed(reply);
      });
      return;
    }
    // The claim is left open on purpose, so that OnCancel can take it when the client gives up or
    // the server stops.
    if (reply.kind_ == Reply::Kind::hang) return;
    if (state_->claim()) respond_claimed(reply);
  }

  void OnWriteDone(bool ok) override {
    // Only a stream's writes before its last come here.
    if (!ok) {
      // Calls Finish directly, because the claim was taken when the stream began; finish() would
      // find it taken and leave the call open.
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
      return;
    }
    write_next();
  }

  // Does nothing when a reply has already claimed the call.
  void OnCancel() override { finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled")); }
  // CreateReactor allocates the call and gRPC calls OnDone last, so the call frees itself here.
  void OnDone() override { delete this; }

 private:
  void finish(grpc::Status status) {
    if (state_->claim()) Finish(std::move(status));
  }

  // The caller must hold the claim. `reply` may end when this returns, so whatever a pending write
  // still needs is copied into members first.
  void respond_claimed(const Reply& reply) {
    switch (reply.kind_) {
      case Reply::Kind::bytes: {
        grpc::Slice slice(reply.bytes_);
        outgoing_ = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&outgoing_, grpc::WriteOptions(), grpc::Status::OK);
        return;
      }
      case Reply::Kind::stream:
        stream_ = reply.stream_;
        end_ = grpc::Status(static_cast<grpc::StatusCode>(reply.code_), reply.status_message_);
        if (stream_.empty()) {
          Finish(end_);
          return;
        }
        write_next();
        return;
      case Reply::Kind::status:
        Finish(grpc::Status(static_cast<grpc::StatusCode>(reply.code_), reply.status_message_));
        return;
      case Reply::Kind::hang:
      case Reply::Kind::handler: break;  // never claimed for
    }
    Finish(grpc::Status(grpc::StatusCode::INTERNAL, "fake workspace manager: unanswerable reply"));
  }

  // The next message of a stream reply; the last goes out with its end.
  void write_next() {
    if (next_ >= stream_.size()) return;
    grpc::Slice slice(stream_[next_]);
    outgoing_ = grpc::ByteBuffer(&slice, 1);
    // With three messages the first two go out by StartWrite, each followed by OnWriteDone and a
    // new call of this; the third brings next_ to 3 and is sent together with end_.
    if (++next_ < stream_.size()) {
      StartWrite(&outgoing_);
    } else {
      StartWriteAndFinish(&outgoing_, grpc::WriteOptions(), end_);
    }
  }

  FakeWorkspaceManager::Core* core_ = nullptr;
  Timer* timer_;
  // Shared with the timer's closure, so a delayed reply can still ask for the claim after the call
  // object is gone.
  std::shared_ptr<CallState> state_;
  RecordedRequest request_;
  grpc::ByteBuffer incoming_;
  // A member because gRPC reads the buffer until the write is done.
  grpc::ByteBuffer outgoing_;
  std::vector<std::string> stream_;
  size_t next_ = 0;
  grpc::Status end_;
};

class FakeService final : public grpc::CallbackGenericService {
 public:
  explicit FakeService(FakeWorkspaceManager::Core* core) : core_(core) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new FakeCall(core_, &core_->timer, ctx);
  }

 private:
  FakeWorkspaceManager::Core* core_;
};

}  // namespace detail

namespace {

// A message reply of the wrong type is a mistake in the test: say so early.
void check_reply_type(std::string_view method, const std::string& response_type) {
  // Looks the method up first, so an unknown name throws for every kind of reply, even one without
  // a type.
  const auto& descriptor = method_descriptor(method);
  if (!response_type.empty() && response_type != descriptor.output_type()->full_name()) {
    throw std::invalid_argument(std::string(method) + " answers " + descriptor.output_type()->full_name() + ", not " +
                                response_type);
  }
}

}  // namespace

FakeWorkspaceManager::FakeWorkspaceManager(Options options) : core_(std::make_shared<Core>()) {
  if (options.tls) tls_ = std::make_unique<TestCertificates>();
  start();
}

FakeWorkspaceManager::~FakeWorkspaceManager() { stop(); }

void FakeWorkspaceManager::start() {
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (tls_) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({tls_->server_key_pem(), tls_->server_cert_pem()});
    credentials = grpc::SslServerCredentials(ssl);
  }
  auto service = std::make_unique<detail::FakeService>(core_.get());
  grpc::ServerBuilder builder;
  int selected = 0;
  // The first start asks for port 0 and the system picks a free one, which is reported in
  // `selected`. Later starts ask for that same port.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port_), credentials, &selected);
  // Never share a port with another server: a restart must get ours or fail.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // 64 MiB, well above gRPC's usual limit of 4 MiB for received messages, so large uploads get
  // through.
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  builder.RegisterCallbackGenericService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || selected == 0) {
    throw std::runtime_error("fake workspace manager cannot listen on 127.0.0.1:" + std::to_string(port_));
  }
  port_ = selected;
  std::lock_guard lock(core_->mu);
  core_->service = std::move(service);
  core_->server = std::move(server);
}

void FakeWorkspaceManager::stop() {
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<grpc::CallbackGenericService> service;
  {
    // The server is only moved out under the lock. Shutting down waits for running calls, and
    // those need this mutex to record requests and take replies, so holding it would deadlock. A
    // second stop() finds no server and returns.
    std::lock_guard lock(core_->mu);
    server = std::move(core_->server);
    service = std::move(core_->service);
  }
  if (!server) return;
  // A deadline of now cancels open calls at once instead of waiting on them.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  server.reset();  // before the service it calls into
  service.reset();
}

void FakeWorkspaceManager::restart() {
  if (running()) return;
  start();
}

bool FakeWorkspaceManager::running() const {
  std::lock_guard lock(core_->mu);
  return core_->server != nullptr;
}

std::string FakeWorkspaceManager::address() const { return "127.0.0.1:" + std::to_string(port_); }

int FakeWorkspaceManager::port() const { return port_; }

std::filesystem::path FakeWorkspaceManager::ca_file() const {
  if (!tls_) throw std::logic_error("this fake workspace manager serves plain text");
  return tls_->ca_file();
}

void FakeWorkspaceManager::push(std::string_view method, Reply reply) {
  check_reply_type(method, reply.response_type_);
  std::lock_guard lock(core_->mu);
  core_->queues[std::string(method)].push_back(std::move(reply));
}

void FakeWorkspaceManager::set_default(std::string_view method, Reply reply) {
  check_reply_type(method, reply.response_type_);
  // Replaces an earlier default; replies already queued for the method still come first.
  std::lock_guard lock(core_->mu);
  core_->defaults.insert_or_assign(std::string(method), std::move(reply));
}

std::vector<RecordedRequest> FakeWorkspaceManager::requests() const {
  std::lock_guard lock(core_->mu);
  return core_->records;
}

std::vector<RecordedRequest> FakeWorkspaceManager::requests(std::string_view method) const {
  // Called only for its check: an unknown name throws instead of giving an empty list.
  method_descriptor(method);
  std::lock_guard lock(core_->mu);
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : core_->records) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

size_t FakeWorkspaceManager::attempts(std::string_view method) const { return requests(method).size(); }

bool FakeWorkspaceManager::wait_for_requests(std::string_view method, size_t count,
                                             std::chrono::milliseconds bound) const {
  method_descriptor(method);
  std::unique_lock lock(core_->mu);
  // Counts every matching request since the fake was made, not just new ones, so a call that
  // arrived before the wait is not missed. A count of 0 returns true at once.
  return core_->arrived.wait_for(lock, bound, [&] {
    size_t n = 0;
    for (const RecordedRequest& r : core_->records) n += r.method == method ? 1 : 0;
    return n >= count;
  });
}

}  // namespace test_support
