// An HTTP client on the event loop: requests go out through the loop's one
// libcurl multi handle (TLS from OpenSSL with the system CA bundle, proxies
// from the standard environment variables), with default headers, limits and
// a retry policy. A response is handed over as soon as its status and headers
// are in; its body follows chunk by chunk.
//
// A Client is immutable apart from its retry budget and is safe to share
// between tasks and threads. send() and everything on a Response run on the
// loop (an io_context's thread). Cancelling the awaiting task (or dropping
// the Response) removes the transfer at once and closes its connection; a
// connection whose response ended is kept for the loop's later requests to
// the same peer, whichever Client sends them.
// Error texts start with "http client: " and never hold header values or
// URL user-info.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "http/request.h"
#include "http/retry_policy.h"
#include "runtime/task.h"

namespace http {

namespace detail {
class Transfer;
}

struct ClientOptions {
  // Sent with every request, before the request's own headers.
  Headers default_headers;
  std::optional<RetryPolicy> retry;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // 0: no limit. For a whole request, body included.
  std::chrono::milliseconds total_timeout{0};
  // 0: no limit. The longest silence of the server once the request is out.
  std::chrono::milliseconds idle_timeout{0};
  // A body longer than this fails the request.
  size_t max_response_bytes = 64u << 20;
};

class Response {
 public:
  explicit Response(std::unique_ptr<detail::Transfer> transfer);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  // Aborts the transfer when it is still running.
  ~Response();

  int status() const;
  const Headers& headers() const;
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers(), name); }

  // The next piece of the body as the network delivered it; nullopt at its
  // end; an error when the transfer failed or broke a limit. Cancellable.
  runtime::Task<base::Result<std::optional<std::string>>> next_chunk();
  // The rest of the body. Cancellable.
  runtime::Task<base::Result<std::string>> read_all();

  // Ends the transfer at once. Idempotent.
  void abort();

  // For a reader that has what it wanted before the body's end: the rest of
  // the body is read and dropped on the loop (within a small bound of bytes
  // and time), so that the connection serves a later request instead of
  // being closed. Leaves the Response empty: only its destruction remains.
  void finish_in_background();

 private:
  std::unique_ptr<detail::Transfer> transfer_;
};

class Client {
 public:
  // Fails when a default header value is not a valid header value.
  static base::Result<std::shared_ptr<Client>> create(ClientOptions options);

  // Sends the request and returns once the response's status and headers are
  // in, whatever the status. Attempts that the retry policy covers are
  // repeated before that; once a response is returned nothing is repeated.
  // Must run on an io_context's loop. Cancellable.
  runtime::Task<base::Result<Response>> send(Request request);

  const ClientOptions& options() const { return options_; }

 private:
  explicit Client(ClientOptions options);

  ClientOptions options_;
  std::unique_ptr<RetryBudget> budget_;
};

// The error text for a response with an unexpected status: the status, the
// URL as error texts show it and the start of the body.
std::string status_error_text(int status, std::string_view url, std::string_view body);

}  // namespace http
