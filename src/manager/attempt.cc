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

struct AttemptState;

// A tag of the completion queue: one kind of operation of one call. Each
// call's tags live in its state, so nothing is allocated per operation.
struct Step {
  enum class Op { write, read, finish };
  AttemptState* state;
  Op op;
};

// A call as a stream, though every RPC is unary: gRPC's unary reader takes
// one reply message, and a reply that carries a second one would keep the
// status from ever arriving. The request goes out in one write (metadata,
// message and half-close); the replies are read to the end, the first kept
// and any later one dropped; then the status is read.
//
// Owns itself (`self`) while gRPC has operations on it, so the context, the
// stream and the buffers live until gRPC has let go; the awaiting coroutine
// and the deadline timer hold it weakly. The status comes last, after the
// write and the reads have come out; its step hands `self` to the start
// thread, where the last reference is dropped.
struct AttemptState {
  std::string path;
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;  // the first reply message
  grpc::ByteBuffer dropped;   // each later one, read and let go
  bool have_response = false;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream;

  grpc::Status grpc_status;  // written by gRPC before the finish step
  std::atomic<bool> grpc_done{false};

  std::shared_ptr<AttemptState> self;
  std::optional<runtime::Completion<AttemptOutcome>> done;
  // The write and the reads; the status is asked for once both have ended.
  std::atomic<int> before_finish{2};
  Step write_step{this, Step::Op::write};
  Step read_step{this, Step::Op::read};
  Step finish_step{this, Step::Op::finish};

  // On the start thread, once: the request and the first read.
  void start(std::shared_ptr<AttemptState> owner, runtime::Completion<AttemptOutcome> completion) {
    self = std::move(owner);
    done.emplace(std::move(completion));
    stream->StartCall(nullptr);  // corked: nothing is sent until the write
    stream->Write(request, grpc::WriteOptions().set_last_message(), &write_step);
    stream->Read(&response, &read_step);
  }

  // On a completion thread.
  void on_step(Step::Op op, bool ok) {
    switch (op) {
      case Step::Op::write: break;  // a failed write shows in the status
      case Step::Op::read:
        if (ok) {
          have_response = true;
          dropped.Clear();
          stream->Read(&dropped, &read_step);
          return;
        }
        break;
      case Step::Op::finish: {
        grpc_done.store(true, std::memory_order_release);
        runtime::Completion<AttemptOutcome> completion = std::move(*done);
        done.reset();
        completion.complete(outcome_of_completion());
        // Released on the start thread, not on the completion thread.
        asio::post(runtime::call_start_thread(), [owner = std::move(self)] {});
        return;
      }
    }
    if (before_finish.fetch_sub(1, std::memory_order_acq_rel) == 1) stream->Finish(&grpc_status, &finish_step);
  }

  void on_deadline(const runtime::Completion<AttemptOutcome>& awaiting) {
    // A completion already on its way to the loop wins over the deadline.
    if (awaiting.resolved() || grpc_done.load(std::memory_order_acquire)) return;
    // Resolved before the cancelled call's own completion, so it wins.
    awaiting.complete_on_loop(AttemptOutcome::elapsed());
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
    // A reply stream may end well without a message.
    if (!have_response) return AttemptOutcome::failed(kCodeInternal, std::string(kMissingResponseMessage));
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
        bool ok = false;
        while (cq->Next(&tag, &ok)) {
          const Step& step = *static_cast<Step*>(tag);
          step.state->on_step(step.op, ok);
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
  // The loop holds the call only weakly: its strong reference goes to the
  // start thread and then to the call itself, so the call's context and
  // buffers are released off the loop without another hand-off.
  const std::weak_ptr<AttemptState> weak = state;
  auto start = [&](runtime::Completion<AttemptOutcome> done) {
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      timer.emplace(executor, deadline);
      timer->async_wait([weak, done](std::error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) s->on_deadline(done);
      });
    }
    // gRPC writes the call's frames inline when the request is written: that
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
      // The metadata waits for the request, so both go out in one write.
      raw->context.set_initial_metadata_corked(true);
      raw->stream = stub.PrepareCall(&raw->context, raw->path, &completion_queue());
      raw->start(std::move(state), std::move(done));
    });
  };
  auto cancel = [weak] {
    if (auto s = weak.lock()) s->context.TryCancel();
  };
  AttemptOutcome outcome = co_await runtime::await_completion<AttemptOutcome>(std::move(start), std::move(cancel));
  co_return outcome;
}

}  // namespace manager::client
