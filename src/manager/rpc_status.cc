#include "manager/rpc_status.h"

#include <array>

#include "base/utf8.h"

namespace manager::client {

namespace {

constexpr std::array<std::string_view, 17> kCodeTexts{
    "The operation completed successfully",
    "The operation was cancelled",
    "Unknown error",
    "Client specified an invalid argument",
    "Deadline expired before operation could complete",
    "Some requested entity was not found",
    "Some entity that we attempted to create already exists",
    "The caller does not have permission to execute the specified operation",
    "Some resource has been exhausted",
    "The system is not in a state required for the operation's execution",
    "The operation was aborted",
    "Operation was attempted past the valid range",
    "Operation is not implemented or not supported",
    "Internal error",
    "The service is currently unavailable",
    "Unrecoverable data loss or corruption",
    "The request does not have valid authentication credentials",
};

constexpr std::array<std::string_view, 5> kTransportWords{
    "broken pipe", "connection reset", "connection refused", "connection closed", "transport",
};

}  // namespace

std::string_view code_text(int code) {
  if (code < 0 || code >= static_cast<int>(kCodeTexts.size())) return kCodeTexts[kCodeUnknown];
  return kCodeTexts[static_cast<size_t>(code)];
}

base::Error rpc_status_error(const base::GrpcStatus& status, std::string_view context) {
  std::string message;
  message.append(context).append(": ").append(status.message).append(" (").append(code_text(status.code)).append(")");
  return base::Error::from_status(status.code, status.message).context(std::move(message));
}

base::Error timeout_error() { return base::Error(std::string(kRequestTimedOut)); }

bool is_retryable_rpc_error(const base::GrpcStatus& status) {
  if (status.code == kCodeUnavailable) return true;
  const std::string lowered = base::to_lower_ascii(status.message);
  for (std::string_view word : kTransportWords) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

bool rpc_is_unauthenticated(const base::Error& error) { return base::has_status(error, kCodeUnauthenticated); }

bool rpc_is_failed_precondition(const base::Error& error) { return base::has_status(error, kCodeFailedPrecondition); }

}  // namespace manager::client
