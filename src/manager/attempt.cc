#include "manager/attempt.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "manager/rpc_status.h"

namespace manager::client {

namespace {

using Handler = std::move_only_function<void(std::error_code, AttemptOutcome)>;

// gRPC's text when a reply outgrows the receive limit; the protocol reports
// that as OUT_OF_RANGE, gRPC C++ as RESOURCE_EXHAUSTED.
constexpr std::string_view kReceivedTooLarge = "Received message larger than max";

// Shared by the awaiting coroutine, the deadline timer and gRPC's completion
// callback, so the context and buffers outlive whichever lets go last. All
// members but `grpc_status` and `grpc_done` are touched on the loop only.
struct AttemptState {
  std::string path;
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;

  grpc::Status grpc_status;           // written by gRPC before grpc_done
  std::atomic<bool> grpc_done{false};

  std::optional<asio::steady_timer> timer;
  asio::cancellation_slot slot;
  runtime::Executor executor;
  Handler handler;
  bool resolved = false;

  // Hands exactly one outcome to the awaiting coroutine.
  // `in_slot_handler`: called from the cancellation slot's own handler,
  // which must not be cleared while it runs.
  void finish(std::error_code ec, AttemptOutcome outcome, bool in_slot_handler = false) {
    if (resolved) return;
    resolved = true;
    if (timer) timer->cancel();
    if (!in_slot_handler && slot.is_connected()) slot.clear();
    asio::post(executor, [h = std::move(handler), ec, outcome = std::move(outcome)]() mutable {
      h(ec, std::move(outcome));
    });
  }

  void on_grpc_done() {
    if (resolved) return;
    finish({}, outcome_of_completion());
  }

  void on_deadline() {
    if (resolved) return;
    // A completion already on its way to the loop wins over the deadline.
    if (grpc_done.load(std::memory_order_acquire)) return;
    context.TryCancel();
    finish({}, AttemptOutcome::elapsed());
  }

  void on_cancel() {
    if (resolved) return;
    context.TryCancel();
    finish(asio::error::operation_aborted, AttemptOutcome::elapsed(), /*in_slot_handler=*/true);
  }

  AttemptOutcome outcome_of_completion() {
    if (!grpc_status.ok()) {
      int code = static_cast<int>(grpc_status.error_code());
      if (code == kCodeResourceExhausted && grpc_status.error_message().starts_with(kReceivedTooLarge)) code = kCodeOutOfRange;
      return AttemptOutcome::failed(code, grpc_status.error_message());
    }
    // The callback API accepts a reply stream that ends without a message.
    if (!response.Valid()) return AttemptOutcome::failed(kCodeInternal, std::string(kMissingResponseMessage));
    std::vector<grpc::Slice> slices;
    if (!response.Dump(&slices).ok()) {
      return AttemptOutcome::failed(kCodeInternal, std::string(kMissingResponseMessage));
    }
    std::string body;
    body.reserve(response.Length());
    for (const grpc::Slice& s : slices) body.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return AttemptOutcome::response(std::move(body));
  }
};

struct StartAttempt {
  template <class CompletionHandler>
  void operator()(CompletionHandler handler, std::shared_ptr<AttemptState> state,
                  std::shared_ptr<grpc::Channel> channel, base::Nanos timeout) const {
    state->executor = asio::get_associated_executor(handler);
    state->slot = asio::get_associated_cancellation_slot(handler);
    state->handler = Handler(std::move(handler));

    if (state->slot.is_connected()) {
      state->slot.assign([weak = std::weak_ptr<AttemptState>(state)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto s = weak.lock()) s->on_cancel();
      });
    }

    const auto deadline = base::saturating_deadline(std::chrono::steady_clock::now(), timeout);
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      state->timer.emplace(state->executor, deadline);
      state->timer->async_wait([weak = std::weak_ptr<AttemptState>(state)](std::error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) s->on_deadline();
      });
    }

    // Tracked work keeps the loop alive until gRPC has reported back, even
    // after the awaiting coroutine has moved on.
    auto tracked = asio::prefer(state->executor, asio::execution::outstanding_work.tracked);
    grpc::GenericStub stub(std::move(channel));
    AttemptState* raw = state.get();
    stub.UnaryCall(&raw->context, raw->path, grpc::StubOptions(), &raw->request, &raw->response,
                   [state = std::move(state), tracked](grpc::Status status) mutable {
                     state->grpc_status = std::move(status);
                     state->grpc_done.store(true, std::memory_order_release);
                     asio::post(tracked, [state = std::move(state)] { state->on_grpc_done(); });
                   });
  }
};

}  // namespace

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
  grpc::Slice body(request.body);
  state->request = grpc::ByteBuffer(&body, 1);

  AttemptOutcome outcome =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, AttemptOutcome)>(
          StartAttempt{}, asio::use_awaitable, std::move(state), std::move(channel), request.timeout);
  co_return outcome;
}

}  // namespace manager::client
