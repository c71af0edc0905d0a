#include "error_public/error_public.h"

#include <array>
#include <initializer_list>

#include "base/credentials.h"
#include "base/utf8.h"

namespace error_public {
namespace {

constexpr std::string_view kRunFailed = "The agent run failed. Try again.";
constexpr std::string_view kActionFailed = "Couldn't complete this action. Try again.";
constexpr std::string_view kGitFailed = "Couldn't complete the git operation. Try again.";
constexpr std::string_view kTimedOut = "The request timed out. Try again.";
constexpr std::string_view kActionTimedOut =
    "The request timed out. It may still have completed: check its effect before retrying.";
constexpr std::string_view kUnreachable = "Couldn't reach workspace services. Try again.";
constexpr std::string_view kRateLimited = "The model is rate-limited. Try again in a moment.";
constexpr std::string_view kTooLong = "The conversation is too long for this model.";
constexpr std::string_view kSpendingLimit = "The workspace has reached its model spending limit.";
constexpr std::string_view kModelNotEnabled = "This model isn't enabled for this workspace.";
constexpr std::string_view kCredentialsRejected =
    "The workspace's model credentials were rejected. Try again in a moment.";
constexpr std::string_view kFileNotFound = "File not found.";
constexpr std::string_view kPermissionDenied = "Permission denied.";

constexpr std::string_view kPauseMarker = "\x01nivra.paused:";
constexpr std::string_view kDenialMarker = "\x01nivra.denied";
constexpr std::string_view kAccessToken = "x-access-token:";

constexpr size_t kMaxActionBytes = 2000;
constexpr size_t kMaxRunBytes = 240;

constexpr std::array<std::string_view, 3> kLibraryNeedles = {"grpc", "chttp2", "http client:"};
constexpr std::array<std::string_view, 16> kInternalNeedles = {"transport error",
                                                               "status: internal",
                                                               "status code: internal",
                                                               "rpc error",
                                                               "error trying to connect",
                                                               "connection refused",
                                                               "failed in '/",
                                                               "failed in \"/",
                                                               "spawn git",
                                                               "sql:",
                                                               "postgres",
                                                               "pq:",
                                                               "opensearch",
                                                               "litellm",
                                                               "traceback",
                                                               "stack backtrace"};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (const auto n : needles) {
    if (contains(hay, n)) return true;
  }
  return false;
}

std::string_view generic(bool action) { return action ? kActionFailed : kRunFailed; }

bool mentions_git(std::string_view lower) { return contains_any(lower, {"git ", "git:", "worktree"}); }

bool is_pass_through(std::string_view t) {
  return contains(t, kPauseMarker) || t == "paused" || t.starts_with("paused:") || contains(t, kDenialMarker) ||
         t.starts_with("denied") || t.starts_with("Tool call denied") || t.starts_with("Ask denied") ||
         t.starts_with("ToolCallError: denied");
}

}  // namespace

bool has_status(std::string_view text, std::string_view code) {
  if (code.empty()) return false;
  for (size_t pos = text.find(code); pos != std::string_view::npos; pos = text.find(code, pos + 1)) {
    bool clear_before = true;
    if (pos > 0) {
      size_t start = pos - 1;
      while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      size_t p = start;
      clear_before = !base::is_alphanumeric(base::decode_utf8(text, p));
    }
    bool clear_after = true;
    if (const size_t end = pos + code.size(); end < text.size()) {
      size_t p = end;
      clear_after = !base::is_alphanumeric(base::decode_utf8(text, p));
    }
    if (clear_before && clear_after) return true;
  }
  return false;
}

bool looks_internal(std::string_view lower, std::string_view trimmed, bool action) {
  if (contains(trimmed, kAccessToken)) return true;
  if (!action && contains(lower, "os error")) return true;
  for (const auto n : kLibraryNeedles) {
    if (contains(lower, n)) return true;
  }
  for (const auto n : kInternalNeedles) {
    if (contains(lower, n)) return true;
  }
  return false;
}

std::string_view fallback(PublicErrorKind kind, std::string_view lower, bool action) {
  if (kind == PublicErrorKind::Tool && mentions_git(lower)) return kGitFailed;
  return generic(action);
}

std::string classify(PublicErrorKind kind, std::string_view text, bool action) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return std::string(generic(action));
  if (is_pass_through(trimmed)) return base::scrub_credentials(trimmed);

  const std::string lower = base::to_lower(trimmed);
  if (contains(trimmed, kAccessToken)) return std::string(fallback(kind, lower, action));
  if (contains_any(lower, {"timeout", "timed out"})) return std::string(action ? kActionTimedOut : kTimedOut);
  if (contains_any(lower, {"connection refused", "error trying to connect", "tcp connect error", "dns error",
                           "could not resolve host"})) {
    return std::string(kUnreachable);
  }

  if (kind == PublicErrorKind::Model) {
    if (contains_any(lower, {"rate limit", "too many requests"}) || has_status(lower, "429")) {
      return std::string(kRateLimited);
    }
    if (contains_any(lower, {"context length", "maximum context", "too many tokens"})) return std::string(kTooLong);
    if (contains_any(lower, {"budget has been exceeded", "exceeded budget", "budget exceeded"})) {
      return std::string(kSpendingLimit);
    }
    if (contains_any(lower,
                     {"not allowed to access model", "no access to model", "model not found", "invalid model"})) {
      return std::string(kModelNotEnabled);
    }
    if (contains_any(lower, {"authentication error", "authentication failed", "invalid api key", "expired key",
                             "unauthorized"}) ||
        has_status(lower, "401") || has_status(lower, "403")) {
      return std::string(kCredentialsRejected);
    }
  } else {
    if (contains_any(lower, {"file not found", "no such file"})) return std::string(kFileNotFound);
    if (contains(lower, "permission denied")) return std::string(kPermissionDenied);
  }

  if (looks_internal(lower, trimmed, action)) return std::string(fallback(kind, lower, action));
  if (trimmed.size() > (action ? kMaxActionBytes : kMaxRunBytes)) return std::string(fallback(kind, lower, action));
  return base::scrub_credentials(trimmed);
}

}  // namespace error_public
