// The environment of child processes started for the model: the private home
// of jailed commands (`SandboxHome`) with its generated `.gitconfig`, the
// environment that replaces a jailed child's whole environment, the smaller
// one git children start from, and the search path every child gets.
//
// Pure functions of the process environment and the file system; safe from
// any thread. `SandboxHome::materialize` is serialised process-wide.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace sandbox {

// The product's default git identity of jailed commands.
inline constexpr std::string_view kDefaultAuthorName = "Nivra";
inline constexpr std::string_view kDefaultAuthorEmail = "agent@noreply.nivra.dev";

// Ordered (name, value) pairs; of a name given twice the later value wins.
using EnvList = std::vector<std::pair<std::string, std::string>>;

struct SandboxHome {
  std::filesystem::path home;       // <workspace root>/.nivra/sandbox-home
  std::filesystem::path gitconfig;  // home/.gitconfig
  std::filesystem::path tmp;        // home/tmp

  // Computes the paths; touches nothing.
  static SandboxHome for_workspace(const std::filesystem::path& workspace_root);

  // Creates `tmp` (and its parents), makes `home` and `tmp` real directories
  // of this user (a link or file a jailed command planted at either name is
  // removed, never followed), and replaces `.gitconfig` through a fresh file
  // renamed into place, so a link at its name is replaced, never written
  // through.
  base::Result<void> materialize(std::optional<std::string> name, std::optional<std::string> email) const;
};

namespace env {

// Each value trimmed; a missing, empty or control-character-bearing value
// (which could smuggle lines into `.gitconfig`) becomes its default.
std::pair<std::string, std::string> resolve_git_identity(std::optional<std::string> name,
                                                         std::optional<std::string> email);

// The `.gitconfig` text written into the private home.
std::string gitconfig_text(std::string_view name, std::string_view email);

// No system or global git config, no prompts, no ambient GitHub tokens,
// batch-mode ssh, plus the locale, terminal, temporary and TLS settings the
// process has. Read afresh on every call.
EnvList product_git_env();

// The whole environment of a jailed child (before WORKSPACE_ROOT is set once
// more by the sandbox): nothing of the host's own environment beyond what
// `product_git_env` passes and the few names listed here.
EnvList isolated_command_env(const SandboxHome& home, std::optional<std::string> name, std::optional<std::string> email,
                             std::optional<std::string> project_id, std::optional<std::string> session_id);

// The PATH of child processes: the skills virtualenv first, then the host's
// PATH, then the product's extra tool directories that exist.
std::string child_search_path();

// The composition step behind child_search_path, with the host values and the
// directory check handed in.
std::string compose_search_path(const std::optional<std::string>& host_path,
                                const std::optional<std::string>& host_home,
                                const std::function<bool(const std::string&)>& is_dir);

// The first regular file named `name` along `search_path` (an empty piece is
// the current directory); execute permission plays no part.
std::optional<std::filesystem::path> which_on_search_path(std::string_view name, std::string_view search_path);

}  // namespace env

// `name` found the way jailed children will find it, along child_search_path.
std::optional<std::filesystem::path> which_on_path(std::string_view name);

}  // namespace sandbox
