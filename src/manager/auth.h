// AuthInterceptor: the step every attempt's request passes before it is sent.
// It puts the current workspace token, raw, under "authorization", read
// afresh for each attempt so a refreshed token is used from the next one on.
//
// Safe from any thread (it only reads the token).
#pragma once

#include <memory>

#include "base/error.h"
#include "manager/metadata.h"
#include "manager/token.h"

namespace manager::client {

inline constexpr std::string_view kTokenUnavailable = "workspace token unavailable";

class AuthInterceptor {
 public:
  explicit AuthInterceptor(std::shared_ptr<const token::WorkspaceToken> token) : token_(std::move(token)) {}

  // Adds "authorization", replacing any entry of that name. A token that gRPC
  // could not send (a byte outside 0x20..0x7E) refuses the request with
  // status 16 "workspace token unavailable": nothing goes out.
  base::Result<void> call(Metadata& metadata) const;

 private:
  std::shared_ptr<const token::WorkspaceToken> token_;
};

}  // namespace manager::client
