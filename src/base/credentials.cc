#include "base/credentials.h"

#include "base/secrets.h"
#include "base/utf8.h"

namespace base {
namespace {

constexpr std::string_view kAccessToken = "x-access-token:";
constexpr std::string_view kMask = "***";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ends_authority(char c) {
  return is_space(c) || c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

bool ends_token(char c) {
  return is_space(c) || c == '"' || c == '\'' || c == '`' || c == ',' || c == ';' || c == ')' || c == ']' || c == '}' ||
         c == '<' || c == '>' || c == '@';
}

}  // namespace

std::string scrub_credentials(std::string_view raw) {
  std::string text = base::make_valid_utf8(raw);
  // The credentials this process holds, whatever their shape.
  redact_secrets_in_place(text);
  const std::string lower = base::to_lower_ascii(text);
  const size_t n = text.size();
  const auto at = [&](size_t i, std::string_view word) {
    return std::string_view(lower).substr(i, word.size()) == word;
  };
  const auto word_start = [&](size_t i) { return i == 0 || !is_alnum(text[i - 1]); };
  const auto skip_blanks = [&](size_t j) {
    while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
    return j;
  };

  std::string out;
  out.reserve(n);
  size_t i = 0;
  // Keeps text[i, keep_to), masks text[keep_to, end) when there is any.
  const auto mask = [&](size_t keep_to, size_t end) {
    out.append(text, i, keep_to - i);
    if (end > keep_to) out += kMask;
    i = end;
  };
  while (i < n) {
    if (at(i, "://")) {
      size_t last_at = std::string::npos;
      for (size_t k = i + 3; k < n && !ends_authority(text[k]); ++k) {
        if (text[k] == '@') last_at = k;
      }
      mask(i + 3, last_at == std::string::npos ? i + 3 : last_at);  // the '@' and the host stay
      continue;
    }
    if (at(i, kAccessToken)) {
      size_t end = i + kAccessToken.size();
      while (end < n && !ends_token(text[end])) ++end;
      mask(i + kAccessToken.size(), end);
      continue;
    }
    if (word_start(i) && at(i, "authorization")) {
      // Also the quoted forms of JSON and of header dumps: "authorization": "...".
      size_t j = i + 13;
      if (j < n && is_quote(text[j])) ++j;
      j = skip_blanks(j);
      if (j < n && (text[j] == ':' || text[j] == '=')) {
        j = skip_blanks(j + 1);
        char quote = 0;
        if (j < n && is_quote(text[j])) quote = text[j++];
        size_t end = j;
        while (end < n && text[end] != '\n' && text[end] != '\r' &&
               (quote ? text[end] != quote : !is_quote(text[end]))) {
          ++end;
        }
        mask(j, end);
        continue;
      }
    }
    if (word_start(i) && at(i, "bearer") && i + 6 < n && (text[i + 6] == ' ' || text[i + 6] == '\t')) {
      const size_t j = skip_blanks(i + 6);
      size_t end = j;
      while (end < n && !ends_token(text[end])) ++end;
      mask(j, end);
      continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace base
