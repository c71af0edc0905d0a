// The host's control commands, as read from one JSON control line. An object's
// string member `type` selects the command; a missing or non-string `type`,
// an unknown name (names are exact, case matters) and a value that is not an
// object all mean `ping`. Members of another JSON kind than expected count as
// absent. Session ids of `stop` and `ping` are accepted only as one plain path
// segment, since they go on to name files; anything else counts as missing.
// Plain values; pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "git_project_fs/status_task.h"

namespace stdin_agent {

// The git status task takes the request exactly as the line gives it.
using GitStatusCommand = git_project_fs::GitStatusRequest;

struct SetLlmKeyCommand {
  std::string key;  // empty when absent
  bool operator==(const SetLlmKeyCommand&) const = default;
};

struct SetWorkspaceTokenCommand {
  std::string token;  // empty when absent
  bool operator==(const SetWorkspaceTokenCommand&) const = default;
};

struct StopCommand {
  std::optional<std::string> session_id;  // none when missing or unusable
  bool operator==(const StopCommand&) const = default;
};

struct PingCommand {
  std::optional<std::string> session_id;  // none when missing or unusable
  bool operator==(const PingCommand&) const = default;
};

using ControlCommand =
    std::variant<GitStatusCommand, SetLlmKeyCommand, SetWorkspaceTokenCommand, StopCommand, PingCommand>;

ControlCommand command_from_json(const base::Json& line);

}  // namespace stdin_agent
