#include "manager/attempt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "base/secrets.h"
#include "manager/rpc_status.h"
#include "runtime/blocking.h"
#include "runtime/bridge.h"
#include "runtime/call_starts.h"

namespace manager::client {

namespace {

// gRPC's text when a reply outgrows the receive limit; the protocol reports
// that as OUT_OF_RANGE, gRPC C++ as RESOURCE_EXHAUSTED.
constexpr std::string_view kReceivedTooLarge = "Received message larger than max";

constexpr size_t kTrimAfterReplyBytes = 1 << 20;

// Owned by the call's start and then its completion, so the context, the
// reader and the buffers live until gRPC has let go; the awaiting coroutine
// and the deadline timer hold it weakly. The last reference is dropped on the
// start thread. gRPC writes the status and the reply before the completion
// runs, and the completion sets `grpc_done`.
struct AttemptState {
  std::string path;
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;

  grpc::Status grpc_status;  // written by gRPC before grpc_done
  std::atomic<bool> grpc_done{false};

  void on_deadline(const runtime::Completion<AttemptOutcome>& done) {
    // A completion already on its way to the loop wins over the deadline.
    if (done.resolved() || grpc_done.load(std::memory_order_acquire)) return;
    // Resolved before the cancelled call's own completion, so it wins.
    done.complete_on_loop(AttemptOutcome::elapsed());
    context.TryCancel();
  }

  AttemptOutcome outcome_of_completion() {
    if (!grpc_status.ok()) {
      int code = static_cast<int>(grpc_status.error_code());
      if (code == kCodeResourceExhausted && grpc_status.error_message().starts_with(kReceivedTooLarge))
        code = kCodeOutOfRange;
      // The manager's words may echo our token back: they enter redacted.
      return AttemptOutcome::failed(code, base::redact_secrets(grpc_status.error_message()));
    }
    // The callback API accepts a reply stream that ends without a message.
    if (!response.Valid()) return AttemptOutcome::failed(kCodeInternal, std::string(kMissingResponseMessage));
    std::vector<grpc::Slice> slices;
    if (!response.Dump(&slices).ok()) {
      return AttemptOutcome::failed(kCodeInternal, std::string(kMissingResponseMessage));
    }
    std::string body;
    body.reserve(response.Length());
    // A reply (a fetched page) may be tens of megabytes: each slice is let go
    // as soon as it is copied, so the reply is not held twice at its end.
    response.Clear();
    for (grpc::Slice& s : slices) {
      body.append(reinterpret_cast<const char*>(s.begin()), s.size());
      s = grpc::Slice();
    }
    // The slices were read-sized blocks spread over the heap, which keeps
    // what is freed among live blocks: hand them back.
    if (body.size() >= kTrimAfterReplyBytes) runtime::trim_heap_soon();
    return AttemptOutcome::response(std::move(body));
  }
};

// The tag of a call's Finish: the call and who awaits it, owned by the
// completion queue from the start until a completion thread runs it.
struct Finished {
  std::shared_ptr<AttemptState> state;
  runtime::Completion<AttemptOutcome> done;

  void run() {
    state->grpc_done.store(true, std::memory_order_release);
    done.complete(state->outcome_of_completion());
    // Released on the start thread, not on the completion thread.
    asio::post(runtime::call_start_thread(), [state = std::move(state)] {});
  }
};

// Every call of the process completes on this one queue. Its threads are
// made with it, and as many as gRPC would make for its callback calls (half
// the cores, 2 to 16); those gRPC made inside the process's first call, and
// their start held that call up by milliseconds. Never shut down, as the
// call-start thread: a call still running at exit finds it.
grpc::CompletionQueue& completion_queue() {
  static grpc::CompletionQueue* const queue = [] {
    auto* cq = new grpc::CompletionQueue;
    const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 16u);
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([cq] {
        void* tag = nullptr;
        bool ok = false;  // always true for a Finish
        while (cq->Next(&tag, &ok)) {
          std::unique_ptr<Finished> finished(static_cast<Finished*>(tag));
          finished->run();
        }
      }).detach();
    }
    return cq;
  }();
  return *queue;
}

}  // namespace

void start_completion_threads() { (void)completion_queue(); }

runtime::Task<AttemptOutcome> run_attempt(std::shared_ptr<grpc::Channel> channel, AuthInterceptor auth,
                                          AttemptRequest request) {
  if (auto authorized = auth.call(request.metadata); !authorized) {
    const base::GrpcStatus& refusal = *authorized.error().status();
    co_return AttemptOutcome::failed(refusal.code, refusal.message);
  }

  auto state = std::make_shared<AttemptState>();
  state->path = std::move(request.path);
  for (const auto& [key, value] : request.metadata) {
    // gRPC aborts the process on an illegal value; nothing unchecked gets here.
    if (is_sendable_metadata_value(value)) state->context.AddMetadata(key, value);
  }
  const auto deadline = base::saturating_deadline(std::chrono::steady_clock::now(), request.timeout);
  auto executor = co_await asio::this_coro::executor;
  // In this frame, so that it is cancelled and destroyed on the loop however
  // the attempt ends.
  std::optional<asio::steady_timer> timer;
  // The loop holds the call only weakly: its strong references go to the
  // start thread and gRPC's callback, so the call's context and buffers are
  // released off the loop without another hand-off.
  const std::weak_ptr<AttemptState> weak = state;
  auto start = [&](runtime::Completion<AttemptOutcome> done) {
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      timer.emplace(executor, deadline);
      timer->async_wait([weak, done](std::error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) s->on_deadline(done);
      });
    }
    // gRPC writes the call's frames inline before UnaryCall returns: that
    // happens on the start thread, with the body's copy into a slice. A
    // cancel meanwhile is held by the context and applied when the call
    // starts.
    asio::post(runtime::call_start_thread(), [channel = std::move(channel), state = std::move(state),
                                              done = std::move(done), body = std::move(request.body)]() mutable {
      grpc::Slice slice(body);
      body = {};
      state->request = grpc::ByteBuffer(&slice, 1);
      grpc::GenericStub stub(channel);
      AttemptState* raw = state.get();
      raw->reader = stub.PrepareUnaryCall(&raw->context, raw->path, raw->request, &completion_queue());
      raw->reader->StartCall();
      // gRPC writes the status and the reply before the tag comes out of the
      // queue; an empty reply stream leaves the reply invalid, as before.
      raw->reader->Finish(&raw->response, &raw->grpc_status, new Finished{std::move(state), std::move(done)});
    });
  };
  auto cancel = [weak] {
    if (auto s = weak.lock()) s->context.TryCancel();
  };
  AttemptOutcome outcome = co_await runtime::await_completion<AttemptOutcome>(std::move(start), std::move(cancel));
  co_return outcome;
}

}  // namespace manager::client
