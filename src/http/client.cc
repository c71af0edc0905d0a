#include "http/client.h"

#include <random>

#include "base/utf8.h"
#include "http/curl_multi.h"
#include "runtime/timer.h"
#include "telemetry/log.h"

namespace http {
namespace {

const telemetry::Logger log{"agent::http"};

// How much of an error body goes into an error text.
constexpr size_t kErrorBodyExcerpt = 2000;

base::Nanos backoff_before(const RetryPolicy& policy, unsigned retry) {
  const base::Nanos full = policy.backoff * (1LL << std::min(retry - 1, 16u));
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto quarter = full.count() / 4;
  const auto less = quarter > 0 ? std::uniform_int_distribution<int64_t>(0, quarter)(rng) : 0;
  return base::Nanos(full.count() - less);
}

}  // namespace

// ---- Response ----

Response::Response(std::unique_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;  // the transfer's own destructor aborts it

int Response::status() const { return transfer_->status(); }
const Headers& Response::headers() const { return transfer_->headers(); }

runtime::Task<base::Result<std::optional<std::string>>> Response::next_chunk() { return transfer_->next_chunk(); }

runtime::Task<base::Result<std::string>> Response::read_all() {
  std::string body;
  for (;;) {
    CO_TRY_ASSIGN(auto chunk, co_await transfer_->next_chunk());
    if (!chunk) co_return body;
    body += *chunk;
  }
}

void Response::abort() {
  if (transfer_) transfer_->abort();
}

void Response::finish_in_background() { detail::Transfer::finish_in_background(std::move(transfer_)); }

// ---- Client ----

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (options_.retry) budget_ = std::make_unique<RetryBudget>(options_.retry->budget_ratio);
}

base::Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  for (const auto& h : options.default_headers) {
    TRY(check_header_value(h.name, h.value));
  }
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

runtime::Task<base::Result<Response>> Client::send(Request request) {
  const auto ex = co_await asio::this_coro::executor;
  auto multi = detail::CurlMulti::of(ex);
  if (!multi) co_return base::fail("http client: requests must run on the event loop");
  for (const auto& h : request.headers) {
    CO_TRY(check_header_value(h.name, h.value));
  }
  Request wire = std::move(request);
  wire.headers.insert(wire.headers.begin(), options_.default_headers.begin(), options_.default_headers.end());
  // One body for every attempt (a model request's body is the whole
  // conversation).
  detail::OutgoingBody body;
  if (wire.streamed_body) {
    body.streamed = std::move(wire.streamed_body);
  } else {
    body.text = std::make_shared<const std::string>(std::move(wire.body));
  }

  const detail::TransferLimits limits{options_.connect_timeout, options_.total_timeout, options_.idle_timeout,
                                      options_.max_response_bytes};
  const RetryPolicy* policy = options_.retry ? &*options_.retry : nullptr;
  // Parsing the URL costs a little on every request; only a failed attempt
  // asks for its host.
  std::optional<bool> same_host;
  const auto on_policy_host = [&] {
    if (!same_host) same_host = policy != nullptr && !policy->host.empty() && url_host(wire.url) == policy->host;
    return *same_host;
  };
  if (budget_) budget_->deposit();

  for (unsigned attempt = 0;; ++attempt) {
    CO_TRY_ASSIGN(auto started, multi->start(wire, body, limits));
    std::unique_ptr<detail::Transfer> transfer = std::move(started);
    co_await transfer->wait_for_headers();

    const bool no_response = transfer->no_response();
    const bool retryable =
        policy != nullptr && (no_response || policy->retries_status(transfer->status())) && on_policy_host();
    if (retryable && attempt < policy->max_retries && budget_->withdraw()) {
      const base::Nanos wait = backoff_before(*policy, attempt + 1);
      log.debug("retrying http request",
                {{"url", url_for_display(wire.url)},
                 {"retry", attempt + 1},
                 {"status", transfer->status()},
                 {"error", no_response && transfer->failure() ? transfer->failure()->to_string() : std::string()}});
      transfer.reset();  // closes the failed attempt before we wait
      co_await runtime::sleep_for(wait);
      continue;
    }
    if (no_response) {
      if (transfer->failure()) co_return std::unexpected(*transfer->failure());
      co_return base::fail("http client: no response from " + url_for_display(wire.url));
    }
    co_return Response(std::move(transfer));
  }
}

std::string status_error_text(int status, std::string_view url, std::string_view body) {
  std::string text = "http client: status " + std::to_string(status) + " from " + url_for_display(url);
  const std::string_view excerpt = base::truncate_utf8(body, kErrorBodyExcerpt);
  if (!base::trim(excerpt).empty()) {
    text += ": ";
    text += base::make_valid_utf8(excerpt);
    if (excerpt.size() < body.size()) text += "...";
  }
  return text;
}

}  // namespace http
