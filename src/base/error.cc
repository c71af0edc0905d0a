#include "base/error.h"

namespace base {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error Error::from_status(int code, std::string message) {
  Error err(message);
  err.status_ = GrpcStatus{code, std::move(message)};
  return err;
}

Error& Error::context(std::string message) & {
  chain_.insert(chain_.begin(), std::move(message));
  return *this;
}

Error&& Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

std::string Error::to_string() const {
  std::string out;
  for (const auto& link : chain_) {
    if (!out.empty()) out += ": ";
    out += link;
  }
  return out;
}

bool has_status(const Error& err, int code) { return err.status().has_value() && err.status()->code == code; }

}  // namespace base
