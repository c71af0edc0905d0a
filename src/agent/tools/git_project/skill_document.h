// The SKILL.md text of the embedded skill __internal_git_project.
#pragma once

#include <string_view>

namespace agent::tools::git_project {

// The raw literal keeps quotes, backticks and line breaks as typed; only `)md"` would end it. The
// text must open with `---` right after the parenthesis, because the front matter has to begin at
// byte 0 and the skill's body is what follows the closing `---` line. Wording is pinned by
// skill_document_test.cc: an exact byte count, the front matter, the opening words of the numbered
// rules, the order of the actions in the fast-path table and the three local git commands. An edit
// here therefore usually needs a matching edit there, and a new action needs a table row in its
// place.
inline constexpr std::string_view kSkillDocument = R"md(---
name: __internal_git_project
description: >-
  Inspect git-backed Nivra projects: open PRs, commits, branches, CI checks,
  reviews, and comments across one or many repos. Use when the user asks about
  pull requests, commits, CI, reviews, branches, or cross-project git health.
  Prefer the git_project tool (tokens never leave the server). Never request,
  print, or invent GitHub tokens or clone credentials.
---

# Git project intelligence (internal)

This skill covers git-backed Nivra projects bound through a GitHub App. Tokens are minted server-side. You never see installation tokens or PATs. A platform internal skill, not from a user or the catalog.

## Security (mandatory)

1. Never call or invent clone-credential APIs, `GH_TOKEN`, personal access tokens or authenticated clone URLs.
2. Never put secrets in tool arguments or the shell environment.
3. Use the `git_project` tool for all GitHub API inspection.
4. For local worktree status use `bash` with plain `git`, and only `status`, `diff` and `log`. The shell is sandboxed: it does not use the host `~/.gitconfig`, ssh-agent, osxkeychain or `gh`, and it cannot push, fetch or clone.
5. Creating commits, pushing and opening pull requests are session git actions of the product (the `GitSession*` calls and the Commit and Push UI), not shell commands. Never invent tokens for them.
6. If a result seems to contain a token (`ghp_`, `github_pat_`, `ghs_`, or `x-access-token:` in a clone URL), stop and report a redaction failure without repeating the secret.

## When to use

Load this skill for open or closed pull requests, PR files, commits or status, CI or check runs and why a PR is red, reviews or PR comments, branches or a compare of base and head, or what is open across the company's git projects.

## Resolve the target project

- Default: the current session's project. Omit `project_id`.
- Another project or several repositories: `action=projects.list` first, then pass the chosen `project_id`.

Each project may use a different GitHub App installation; the server resolves access per `project_id`.

## Fast path: `git_project` tool

| Intent | Call |
|---|---|
| List the company's git projects | `action=projects.list` |
| Repository metadata | `action=repo.info` |
| List branches | `action=branches.list` |
| Open PRs | `action=prs.list`; `state`: `open` (default), `closed` or `all` |
| PR detail | `action=prs.get` with `number` |
| PR files and patches | `action=prs.files` with `number` |
| PR commits | `action=prs.commits` with `number` |
| CI and checks | `action=prs.checks` with `number` (or `ref_name`) |
| Reviews | `action=prs.reviews` with `number` |
| Conversation comments | `action=prs.comments` with `number` |
| Compare refs | `action=commits.compare` with `head` (and optionally `base`) |

### Payload notes

- `project_id` defaults to the session's project.
- `number` is the GitHub PR number (integer).
- `ref_name` is a commit SHA or branch for checks when no PR number is used.
- Large patches may be cut server-side; point users to GitHub for full diffs.

## Local worktree (no GitHub)

For questions about the local clone or worktree only, run with `bash` in the session's working directory:

```bash
git status -sb
git log -20 --oneline --decorate
git diff HEAD
```

No clone credentials, `GH_TOKEN` or authenticated remotes are used. Push, fetch and clone fail in the sandbox: send the user to the session's Push and pull-request screens instead.

## Workflows

- **Summarize open PRs**: `prs.list` (first `projects.list` when several repositories are involved); then `prs.get` for each interesting PR, and `prs.checks` when CI matters; then summarise title, author, age, check state and URL.
- **Why is CI red?**: `prs.checks` with the PR `number`; report the failed check names, their conclusions and HTML URLs. `prs.files` or a local diff may link the failures to the changes.
- **What changed since main?**: prefer `commits.compare` with `base` set to main (or the default branch) and `head` set to the branch; or local `git log` and `git diff` when the worktree is the source of truth.

## Write actions

This skill only reads and inspects. Creating pull requests, commenting, merging or force-pushing belong to the product's git session flows. A request to create a PR goes through the session's create-PR flow, never through ad-hoc token calls.
)md";

}  // namespace agent::tools::git_project
