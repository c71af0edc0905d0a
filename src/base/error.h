// Error values and Result<T>, the currency of every fallible operation.
//
// An Error is a chain of context messages, outermost first, optionally ending
// in a gRPC status (code and message) at its innermost end. Errors are plain
// values: copy, move and pass them across threads freely.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

struct GrpcStatus {
  int code = 0;
  std::string message;
};

class Error {
 public:
  explicit Error(std::string message);
  // An error whose innermost cause is a gRPC status; its message is the
  // innermost link of the chain.
  static Error from_status(int code, std::string message);

  // Adds an outer link: "loading session: <previous chain>".
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;

  // Outermost first; never empty.
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& outermost() const { return chain_.front(); }
  const std::string& innermost() const { return chain_.back(); }
  const std::optional<GrpcStatus>& status() const { return status_; }

  // The display form: the outermost message alone. Log fields and result
  // texts use it unless the whole chain is asked for; a status error's
  // display form thus ends at its code text and never repeats the status.
  const std::string& display() const { return chain_.front(); }
  // The alternate form: the whole chain joined with ": ", outermost first.
  std::string to_string() const;

 private:
  std::vector<std::string> chain_;  // outermost first
  std::optional<GrpcStatus> status_;
};

// Whether the error's innermost gRPC status has this code.
bool has_status(const Error& err, int code);

template <class T = void>
using Result = std::expected<T, Error>;

// `return base::fail("no such session");`
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

// Adds a context link to a failed result; a success passes through.
template <class T>
Result<T> context(Result<T> result, std::string message) {
  if (!result) result.error().context(std::move(message));
  return result;
}

}  // namespace base
