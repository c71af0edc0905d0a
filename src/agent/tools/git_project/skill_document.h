// The SKILL.md text of the embedded skill __internal_git_project.
#pragma once

#include <string_view>

namespace agent::tools::git_project {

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

This skill covers Nivra projects that are backed by a git repository and bound to GitHub through a GitHub App.
Access tokens are minted on the server for each request. You never see installation tokens or PATs.
This is a platform internal skill: it was not written by a user and does not come from the skill catalog.

## Security (mandatory)

1. Never call or invent clone-credential APIs, `GH_TOKEN`, personal access tokens, or authenticated clone URLs.
2. Never put secrets into tool arguments or into the shell environment.
3. Use the `git_project` tool for all GitHub API inspection.
4. For local worktree status use `bash` with plain `git`, and only `status`, `diff` and `log`. The shell is
   sandboxed: it does not use the host `~/.gitconfig`, ssh-agent, osxkeychain or `gh`, and it cannot push,
   fetch or clone.
5. Creating commits, pushing and opening pull requests are session git actions of the product (the
   `GitSession*` calls and the Commit and Push UI), not shell commands. Never invent tokens for them.
6. If a result seems to contain a token (`ghp_`, `gho_`, `ghu_`, `ghs_`, `ghr_`, `github_pat_`, or an
   `x-access-token:…@` clone URL), stop and report a redaction failure without repeating the secret.

## When to use

Load this skill when the user asks about open or closed pull requests, the files, commits or status of a PR,
CI or check runs and why a PR is red, reviews or PR comments, branches or a compare of base and head, or what
is open across the company's git projects.

## Resolve the target project

- By default the target is the current session's project: omit `project_id`.
- For another project, or for several repositories, call `git_project` with `action=projects.list` first,
  then pass the chosen `project_id`.

Each project may use a different GitHub App installation; the server resolves access per `project_id`.

## Fast path: `git_project` tool

| Intent | Call |
|---|---|
| List the company's git projects | `action=projects.list` |
| Repository metadata | `action=repo.info` |
| List branches | `action=branches.list` |
| Open pull requests | `action=prs.list` (`state`: `open` by default, `closed` or `all`) |
| Pull request detail | `action=prs.get` with `number` |
| Pull request files and patches | `action=prs.files` with `number` |
| Pull request commits | `action=prs.commits` with `number` |
| CI and checks | `action=prs.checks` with `number` (or `ref_name`) |
| Reviews | `action=prs.reviews` with `number` |
| Conversation comments | `action=prs.comments` with `number` |
| Compare refs | `action=commits.compare` with `head` (and optionally `base`) |

### Payload notes

- `project_id` defaults to the session's project.
- `number` is the GitHub PR number (an integer).
- `ref_name` is a commit SHA or branch for checks when no PR number is used.
- Large patches may be cut on the server; point the user to GitHub for the full diff.

## Local worktree (no GitHub)

When the question is only about the local clone or worktree, run these with the `bash` tool in the session's
working directory:

```bash
git status -sb
git log -20 --oneline --decorate
git diff HEAD
```

No clone credentials, `GH_TOKEN` or authenticated remotes are used. Push, fetch and clone fail in the sandbox;
send the user to the session's Push and pull-request screens instead.

## Workflows

### Summarize open PRs

1. `prs.list` (call `projects.list` first when several repositories are involved).
2. `prs.get` for each interesting PR, and `prs.checks` when CI matters.
3. Summarise title, author, age, check state and URL.

### Why is CI red?

1. `prs.checks` with the PR `number`.
2. Report the failed check names, their conclusions and their HTML URLs.
3. `prs.files` or a local diff may relate the failures to the changes.

### What changed since main?

Prefer `commits.compare` with `base` set to main (or the default branch) and `head` set to the branch. Use
local `git log` and `git diff` when the worktree is the source of truth.

## Write actions

This skill only reads and inspects. Creating pull requests, commenting, merging or force-pushing belong to the
product's git session flows. A request to create a PR goes through the session's create-PR flow, never through
ad-hoc token calls.
)md";

}  // namespace agent::tools::git_project
