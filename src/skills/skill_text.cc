#include "skills/skill_text.h"

#include <re2/re2.h>

#include <vector>

#include "base/utf8.h"

namespace skills {
namespace {

// Compiled once; RE2 objects are safe to share between threads.
const RE2& access_token_re() {
  static const RE2 re(R"(x-access-token:[^@\s]+@)");
  return re;
}
// GitHub classic tokens (personal, OAuth, user-to-server, server-to-server,
// refresh), GitHub fine-grained tokens, OpenAI-style keys, Slack bot tokens.
const RE2& token_prefix_re() {
  static const RE2 re(R"((ghp_|gho_|ghu_|ghs_|ghr_|github_pat_|sk-|xoxb-)[A-Za-z0-9_-]+)");
  return re;
}
const RE2& bearer_re() {
  static const RE2 re(R"((?i)(authorization:\s*bearer\s*)\S+)");
  return re;
}

}  // namespace

std::optional<std::string> sanitize_skill_rel_path(std::string_view text) {
  std::string_view rest = base::trim(text);
  while (rest.starts_with("./")) rest.remove_prefix(2);
  if (rest.empty() || rest.starts_with('/')) return std::nullopt;
  std::string out;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    const std::string_view part = rest.substr(i, j - i);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = j + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_under_scripts(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  const size_t slash = path.find('/');
  return path.substr(0, slash) == "scripts";
}

std::string slice_lines(std::string_view text, int64_t offset, std::optional<int64_t> limit) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) {
      lines.push_back(text.substr(i));
      break;
    }
    std::string_view line = text.substr(i, j - i);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    i = j + 1;
  }
  const size_t start = offset >= 2 ? static_cast<size_t>(offset - 1) : 0;
  if (start >= lines.size()) return "";
  size_t end = lines.size();
  if (limit && *limit > 0 && static_cast<uint64_t>(*limit) < lines.size() - start) {
    end = start + static_cast<size_t>(*limit);
  }
  std::string out;
  for (size_t k = start; k < end; ++k) {
    if (k > start) out += '\n';
    out += lines[k];
  }
  return out;
}

std::string redact_secrets(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, access_token_re(), "x-access-token:***@");
  RE2::GlobalReplace(&out, token_prefix_re(), "\\1***");
  RE2::GlobalReplace(&out, bearer_re(), "\\1***");
  return out;
}

std::string truncate_output(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const size_t cut = limit < 32 ? 0 : limit - 32;
  std::string out(base::truncate_utf8(text, cut));
  out += "\n\xE2\x80\xA6[truncated, " + std::to_string(text.size()) + " bytes total]";
  return out;
}

}  // namespace skills
