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

// A Result must be used: it is [[nodiscard]], so a call whose Result is
// dropped does not compile (g++ catches plain calls; scripts/check-clang
// runs clang over every translation unit for the `co_await` form, which g++ 12
// does not diagnose). A failure deliberately not passed on goes through
// `telemetry::log_dropped`; a result with nothing to do is `(void)`-cast with
// a comment saying why.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Expected = std::expected<T, Error>;

 public:
  using Expected::Expected;
  Result() = default;
  Result(const Expected& e) : Expected(e) {}
  Result(Expected&& e) : Expected(std::move(e)) {}
};

// `return base::fail("no such session");`
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Adds a context link to a failed result; a success passes through.
template <class T>
Result<T> context(Result<T> result, std::string message) {
  if (!result) result.error().context(std::move(message));
  return result;
}

namespace detail {
// The failure the TRY macros return: the error, with an outer link when the
// caller named one.
inline std::unexpected<Error> try_failure(Error err) { return fail(std::move(err)); }
inline std::unexpected<Error> try_failure(Error err, std::string message) {
  return fail(std::move(err).context(std::move(message)));
}
// Any other error type (a tool's error, an errno code, a text) passes through
// unchanged; only an Error takes a context link.
template <class E>
std::unexpected<E> try_failure(E err) {
  return std::unexpected<E>(std::move(err));
}
}  // namespace detail

}  // namespace base

// Early return on error, after the Abseil status macros. Each is a statement
// (or, for the _ASSIGN forms, a declaration) at block scope, never a
// statement expression, so `co_await` may sit inside `expr` on g++ 12:
//
//   CO_TRY(co_await store.flush());                       // Result<void> or Result<T>
//   CO_TRY(co_await store.flush(), "flushing the store");  // adds a context link
//   CO_TRY_ASSIGN(auto session, co_await load(id));       // session is the T
//   CO_TRY_ASSIGN(head, git_text(dir, "HEAD"), "reading HEAD");
//
// On failure the enclosing function returns (`co_return` for the CO_ forms,
// `return` for TRY / TRY_ASSIGN) the error, with the context link when one is
// given; the context expression is evaluated only then. The enclosing function
// returns a std::expected of any value type with the same error type (a
// base::Result for the context forms). The _ASSIGN forms expand to
// several statements: never use them as the body of an unbraced if or loop.
#define BASE_TRY_CAT_INNER_(a, b) a##b
#define BASE_TRY_CAT_(a, b) BASE_TRY_CAT_INNER_(a, b)
#define BASE_TRY_TEMP_ BASE_TRY_CAT_(base_try_result_, __COUNTER__)

#define BASE_TRY_IMPL_(ret, tmp, expr, ...)                                                       \
  do {                                                                                            \
    auto tmp = (expr);                                                                            \
    if (!tmp) ret ::base::detail::try_failure(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__); \
  } while (false)

#define BASE_TRY_ASSIGN_IMPL_(ret, tmp, lhs, expr, ...)                                         \
  auto tmp = (expr);                                                                            \
  if (!tmp) ret ::base::detail::try_failure(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__); \
  lhs = std::move(*tmp)

#define CO_TRY(...) BASE_TRY_IMPL_(co_return, BASE_TRY_TEMP_, __VA_ARGS__)
#define CO_TRY_ASSIGN(lhs, ...) BASE_TRY_ASSIGN_IMPL_(co_return, BASE_TRY_TEMP_, lhs, __VA_ARGS__)
#define TRY(...) BASE_TRY_IMPL_(return, BASE_TRY_TEMP_, __VA_ARGS__)
#define TRY_ASSIGN(lhs, ...) BASE_TRY_ASSIGN_IMPL_(return, BASE_TRY_TEMP_, lhs, __VA_ARGS__)
