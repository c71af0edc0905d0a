// Loading of a `.env` file at start-up, before logging exists: the first
// regular file named ".env" in the working directory or one of its parents
// that only the user could have written fills in the variables that the
// environment does not have yet, up to its first malformed line. A `.env`
// that a jailed command could have planted (in a place the jail may let
// commands write, base/jail_writable.h), that another user owns, that others
// may write, or that a group other than the user's private one may write is
// passed over and the search goes on upwards: its token, model key, servers
// and tracker would otherwise be the process's. Group write in the user's
// private group (Debian's default for new accounts, so files are 0664) is
// the user's alone. No outcome stops the start-up; the caller is told what was
// passed over and where a malformed line ended the loading (files and line
// numbers, never a text or value) to warn once logging exists. Call on the
// main thread before other threads start (it sets environment variables).
//
// Grammar (the common dotenv conventions): blank lines and lines starting
// with "#" are skipped; `[export ]KEY=VALUE` with KEY of letters, digits,
// "_" and "." not starting with a digit or "."; spaces around "=" allowed.
// VALUE is unquoted (ends at white space, after which only a "# comment" may
// follow), 'single-quoted' (literal) or "double-quoted" (escapes \\ \" \'
// \$ \n and "\ "), and quoted parts may span lines and be concatenated.
// Backslash escapes work outside quotes too. No variable expansion.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace config::dotenv {

struct Parsed {
  std::vector<std::pair<std::string, std::string>> pairs;  // in file order
  bool malformed = false;                                  // parsing stopped at a bad line; `pairs` are those before it
  size_t malformed_line = 0;                               // that line, counted from 1
};

Parsed parse(std::string_view text);

// Applies `pairs` in order, each only when the variable is unset or its value
// is not valid UTF-8 (a set variable keeps its value, even an empty one).
void apply(const std::vector<std::pair<std::string, std::string>>& pairs);

// What the check of a group-writable `.env` reads of the account database.
struct Account {
  std::string name;
  gid_t gid = 0;  // the primary group
};
struct Group {
  std::string name;
  std::vector<std::string> members;  // as listed; primary members are not
};
class Accounts {
 public:
  virtual ~Accounts() = default;
  virtual std::optional<Account> user(uid_t uid) const = 0;
  virtual std::optional<Group> group(gid_t gid) const = 0;
  // Whether an account of another uid has `gid` as its primary group.
  virtual bool primary_of_another(gid_t gid, uid_t uid) const = 0;
};
// The system's (getpwuid_r, getgrgid_r, and a walk of the accounts it can
// list); start-up only, as the walk is not thread-safe.
const Accounts& system_accounts();

// Why a `.env` of `mode` and group `gid`, owned by `uid`, may have been
// written by someone else through its mode; none when only `uid` could.
// Group write is no reason in the user's private group: the user's primary
// group, named as the user, with no other member (listed, or an account
// whose primary group it is). A group that cannot be looked up is shared.
std::optional<std::string> why_writable_by_others(mode_t mode, gid_t gid, uid_t uid, const Accounts& accounts);

// Searches upward from the working directory and applies the first file
// that may be loaded up to its first malformed line, recording every `.env`
// file met, loaded or passed over (base/env.h), for the jail to hide. A
// candidate that cannot be examined or opened (other than by being absent)
// ends the search with nothing loaded (what was passed over before it is
// still recorded); a directory or other non-regular ".env" is passed over
// silently, one that is not safe to load with a reason.
struct StoppedAt {
  std::filesystem::path file;
  size_t line = 0;
};
struct PassedOver {
  std::filesystem::path file;
  std::string reason;  // why it is not safe to load, in a few words
};
struct Outcome {
  std::optional<std::filesystem::path> loaded;
  std::vector<PassedOver> passed_over;  // in search order
  std::optional<StoppedAt> stopped;     // the malformed line of `loaded`
};
Outcome load_from_cwd();

}  // namespace config::dotenv
