// How a workspace manager call fails, as error values: a gRPC status wrapped
// under "workspace manager rpc failed", or the status-less timeout error; and
// the questions callers ask of an error (retryable? unauthenticated? failed
// precondition?), answered from the status code, never by parsing text.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace manager::client {

inline constexpr std::string_view kRpcFailedContext = "workspace manager rpc failed";
inline constexpr std::string_view kRequestTimedOut = "workspace manager request timed out";

inline constexpr int kCodeUnknown = 2;
inline constexpr int kCodeResourceExhausted = 8;
inline constexpr int kCodeFailedPrecondition = 9;
inline constexpr int kCodeOutOfRange = 11;
inline constexpr int kCodeInternal = 13;
inline constexpr int kCodeUnavailable = 14;
inline constexpr int kCodeUnauthenticated = 16;

// The standard description of a status code ("The service is currently
// unavailable" for 14); codes outside 0..16 read as code 2's.
std::string_view code_text(int code);

// "{context}: {status message} ({code text})" over the status itself, which
// stays the innermost element of the chain.
base::Error rpc_status_error(const base::GrpcStatus& status, std::string_view context);

// The error of an attempt that outlasted its time limit: no status.
base::Error timeout_error();

// Code 14, or a message that names a transport failure (ASCII letter case
// ignored).
bool is_retryable_rpc_error(const base::GrpcStatus& status);

// Whether the error holds a gRPC status with code 16 (respectively 9).
bool rpc_is_unauthenticated(const base::Error& error);
bool rpc_is_failed_precondition(const base::Error& error);

}  // namespace manager::client
