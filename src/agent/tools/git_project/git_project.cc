#include "agent/tools/git_project/git_project.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "agent/tools/git_project/skill_document.h"
#include "base/utf8.h"
#include "skills/embedded.h"
#include "telemetry/log.h"

namespace agent::tools::git_project {
namespace {

const telemetry::Logger log{"agent::tools::git_project"};

constexpr std::string_view kDescription =
    "Inspect git-backed Nivra projects (PRs, commits, branches, CI checks, reviews) without tokens. "
    "action=projects.list lists all git projects in the company. repo.info / branches.list need project_id "
    "(defaults to current session project). prs.list (state=open|closed|all), "
    "prs.get/files/commits/checks/reviews/comments need number. commits.compare needs head (and optional base). "
    "Prefer this tool over raw curl/gh; credentials are resolved server-side.";

constexpr std::array<std::string_view, 11> kActions = {
    "projects.list", "repo.info",  "branches.list", "prs.list",     "prs.get",         "prs.files",
    "prs.commits",   "prs.checks", "prs.reviews",   "prs.comments", "commits.compare",
};

constexpr std::string_view kRedacted = "[REDACTED]";
// Prefixes GitHub gives its tokens; a real one carries 36 or more token
// characters after it, so a bare prefix in prose ("ghp_ tokens") stays.
constexpr std::array<std::string_view, 6> kTokenPrefixes = {"github_pat_", "ghp_", "gho_", "ghu_", "ghs_", "ghr_"};
constexpr size_t kMinTokenBody = 20;
constexpr std::string_view kAccessTokenUser = "x-access-token:";

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

size_t token_body(std::string_view text, size_t from) {
  size_t end = from;
  while (end < text.size() && token_char(text[end])) ++end;
  return end - from;
}

std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = base::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Every text this tool hands on passes here: a token shape is replaced and
// a warning without the value says it happened.
std::string scrubbed(std::string_view text) {
  size_t count = 0;
  std::string out = redact_tokens(text, &count);
  if (count > 0) log.warn("redacted token shapes from git_project output", {{"count", std::to_string(count)}});
  return out;
}

}  // namespace

std::string redact_tokens(std::string_view text, size_t* count) {
  std::string out;
  out.reserve(text.size());
  size_t replaced = 0;
  size_t i = 0;
  while (i < text.size()) {
    // A token starts a word: "xghp_..." is some other identifier.
    const bool word_start = i == 0 || !token_char(text[i - 1]);
    bool matched = false;
    if (word_start) {
      for (std::string_view prefix : kTokenPrefixes) {
        if (text.compare(i, prefix.size(), prefix) != 0) continue;
        const size_t body = token_body(text, i + prefix.size());
        if (body < kMinTokenBody) continue;
        out += kRedacted;
        i += prefix.size() + body;
        ++replaced;
        matched = true;
        break;
      }
    }
    if (!matched && text.compare(i, kAccessTokenUser.size(), kAccessTokenUser) == 0) {
      // x-access-token:SECRET@host: the secret runs to the "@" of the
      // user-info, and a URL's user-info holds no "/" or white space.
      const size_t start = i + kAccessTokenUser.size();
      size_t at = start;
      while (at < text.size() && text[at] != '@' && text[at] != '/' && text[at] != ' ' && text[at] != '\n' &&
             text[at] != '"') {
        ++at;
      }
      if (at < text.size() && text[at] == '@' && at > start) {
        out += kAccessTokenUser;
        out += kRedacted;
        i = at;
        ++replaced;
        matched = true;
      }
    }
    if (!matched) out += text[i++];
  }
  if (count) *count = replaced;
  return out;
}

const Fields<GitProjectArgs>& GitProjectArgs::fields() {
  static const Fields<GitProjectArgs> table =
      Fields<GitProjectArgs>()
          .field("action", &GitProjectArgs::action,
                 Prop().enumerate(kActions).describe("Which inspection operation to run."))
          .field("project_id", &GitProjectArgs::project_id,
                 "Git-backed project UUID. Defaults to the current session project. Use projects.list to discover "
                 "IDs.")
          .field("number", &GitProjectArgs::number,
                 "Pull request number (prs.get, prs.files, prs.commits, prs.checks, prs.reviews, prs.comments).")
          .field("state", &GitProjectArgs::state, "prs.list only: open (default), closed, or all.")
          .field("ref_name", &GitProjectArgs::ref_name,
                 "Optional commit SHA or branch for prs.checks (defaults to PR head).")
          .field("base", &GitProjectArgs::base, "commits.compare base ref (default: repo default branch).")
          .field("head", &GitProjectArgs::head, "commits.compare head ref (required for that action).");
  return table;
}

std::string_view GitProjectTool::description() const { return kDescription; }

runtime::Task<ToolResult> GitProjectTool::call(GitProjectArgs args, llm::ToolCallContext) {
  const std::string action(base::trim(args.action));
  if (action.empty()) co_return std::unexpected(ToolError::msg("action is required"));
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
    // The manager decides what it serves; the log shows what the model tried.
    log.info("git_project action outside the listed actions", {{"action", base::make_valid_utf8(action)}});
  }
  std::string project_id = trimmed_nonempty(args.project_id).value_or(session_project_id_);
  const bool listing = action == "projects.list";
  if (project_id.empty() && !listing) {
    co_return std::unexpected(
        ToolError::msg("project_id is required (session has no project, pass project_id explicitly)"));
  }

  base::Json params = base::Json::object();
  if (args.number) params["number"] = *args.number;
  if (auto v = trimmed_nonempty(args.state)) params["state"] = *v;
  if (auto v = trimmed_nonempty(args.ref_name)) params["ref"] = *v;
  if (auto v = trimmed_nonempty(args.base)) params["base"] = *v;
  if (auto v = trimmed_nonempty(args.head)) params["head"] = *v;

  proto::GitHubQueryRequest request;
  request.set_project_id(listing ? std::string() : project_id);
  request.set_action(action);
  request.set_params_json(base::to_compact(params));
  auto querying = client_.github_query(std::move(request));
  auto answer = co_await std::move(querying);
  if (!answer) co_return std::unexpected(ToolError::msg(scrubbed("github_query: " + answer.error().display())));
  if (!answer->ok()) {
    const std::string& error = answer->error();
    co_return std::unexpected(ToolError::msg(error.empty() ? std::string("unknown error") : scrubbed(error)));
  }
  const std::string& result = answer->result_json();
  auto parsed = base::parse_lenient(result);
  co_return scrubbed(parsed ? base::to_pretty(*parsed) : result);
}

std::shared_ptr<AgentTool> make_git_project(manager::WorkspaceManagerClient client, std::string session_project_id) {
  return std::make_shared<GitProjectTool>(std::move(client), std::move(session_project_id));
}

std::string_view git_project_skill_document() { return kSkillDocument; }

::skills::Skill git_project_skill() {
  static std::once_flag added;
  std::call_once(added, [] {
    ::skills::embedded::EmbeddedSkillDocument document;
    document.short_name = "git_project";
    document.markdown = std::string(kSkillDocument);
    ::skills::embedded::add_embedded_skill(std::move(document));
  });
  return *::skills::embedded::embedded_skill("git_project");
}

}  // namespace agent::tools::git_project
