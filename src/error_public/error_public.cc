#include "error_public/error_public.h"

#include <array>
#include <initializer_list>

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
constexpr std::array<std::string_view, 16> kInternalNeedles = {
    "transport error", "status: internal", "status code: internal", "rpc error", "error trying to connect",
    "connection refused", "failed in '/", "failed in \"/", "spawn git", "sql:", "postgres", "pq:",
    "opensearch", "litellm", "traceback", "stack backtrace"};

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

// --- credential scrubbing ---

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool ends_authority(char c) {
  return space(c) || c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

bool ends_token(char c) {
  return space(c) || c == '"' || c == '\'' || c == '`' || c == ',' || c == ';' || c == ')' || c == ']' || c == '}' ||
         c == '<' || c == '>' || c == '@';
}

bool at(std::string_view lower, size_t i, std::string_view word) { return lower.substr(i, word.size()) == word; }

bool word_start(std::string_view text, size_t i) { return i == 0 || !ascii_alnum(text[i - 1]); }

}  // namespace

std::string scrub_credentials(std::string_view text) {
  const std::string lower = base::to_lower_ascii(text);
  const size_t n = text.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  // Copies `text[from, to)` then masks `text[to, end)` when it is not empty.
  auto mask_after = [&](size_t from, size_t to, size_t end) {
    out.append(text.substr(from, to - from));
    if (end > to) out += "***";
    i = end;
  };
  while (i < n) {
    if (at(lower, i, "://")) {
      size_t k = i + 3;
      size_t last_at = std::string_view::npos;
      for (; k < n && !ends_authority(text[k]); ++k) {
        if (text[k] == '@') last_at = k;
      }
      if (last_at != std::string_view::npos) {
        mask_after(i, i + 3, last_at);  // the '@' and the host stay
      } else {
        out += "://";
        i += 3;
      }
      continue;
    }
    if (at(lower, i, kAccessToken)) {
      size_t end = i + kAccessToken.size();
      while (end < n && !ends_token(text[end])) ++end;
      mask_after(i, i + kAccessToken.size(), end);
      continue;
    }
    if (word_start(text, i) && at(lower, i, "authorization")) {
      size_t j = i + 13;
      while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
      if (j < n && (text[j] == ':' || text[j] == '=')) {
        ++j;
        while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
        size_t end = j;
        while (end < n && text[end] != '\n' && text[end] != '\r' && text[end] != '"' && text[end] != '\'') ++end;
        mask_after(i, j, end);
        continue;
      }
    }
    if (word_start(text, i) && at(lower, i, "bearer") && i + 6 < n && (text[i + 6] == ' ' || text[i + 6] == '\t')) {
      size_t j = i + 6;
      while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
      size_t end = j;
      while (end < n && !ends_token(text[end])) ++end;
      mask_after(i, j, end);
      continue;
    }
    out += text[i++];
  }
  return out;
}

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
  if (is_pass_through(trimmed)) return scrub_credentials(trimmed);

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
    if (contains_any(lower, {"not allowed to access model", "no access to model", "model not found", "invalid model"})) {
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
  return scrub_credentials(trimmed);
}

}  // namespace error_public
