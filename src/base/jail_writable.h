// Where the command jail may let a command write, as one list for the jail
// and for what must never be a command's work (the `.env` the process reads
// at start-up, config/dotenv.h): below the directories every jailed command
// may write whatever its run, and below the workspace root, which holds
// every root the jail binds writable for a run (session copies, worktrees
// and scratch roots, the projects' repositories) and the jail's private home
// with its tmp.
//
// Reads the environment and, to resolve links, the file system; safe from
// any thread once start-up no longer changes the environment.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace base {

// Bound writable into every jailed command ("/private/tmp" is where macOS
// keeps /tmp).
inline constexpr std::string_view kWritableInEveryJail[] = {"/tmp", "/private/tmp"};

// kWritableInEveryJail and the workspace root (workspace_root.h).
std::vector<std::filesystem::path> jail_writable_places();

// Whether `p` lies at or below one of `places`. Both sides are compared as
// written (made absolute, normalised) and with their links resolved, so
// neither a link into a place nor a place that is a link hides it.
bool lies_in_jail_writable_place(const std::filesystem::path& p, const std::vector<std::filesystem::path>& places);

}  // namespace base
