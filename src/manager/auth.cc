#include "manager/auth.h"

#include "manager/rpc_status.h"
#include "telemetry/log.h"

namespace manager::client {

namespace {
const telemetry::Logger log{"agent::manager::client"};
}  // namespace

base::Result<void> AuthInterceptor::call(Metadata& metadata) const {
  if (!put_metadata(metadata, kAuthorizationKey, token_->header())) {
    log.warn(kTokenUnavailable);
    return base::fail(base::Error::from_status(kCodeUnauthenticated, std::string(kTokenUnavailable)));
  }
  return {};
}

}  // namespace manager::client
