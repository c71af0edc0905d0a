#include "main/control_command.h"

#include "base/file.h"

namespace stdin_agent {
namespace {

std::string string_or_empty(const base::Json& object, std::string_view key) {
  return base::get_string(object, key).value_or(std::string());
}

std::optional<std::string> usable_session_id(const base::Json& object) {
  std::optional<std::string> id = base::get_string(object, "session_id");
  if (!id || !base::is_plain_segment(*id)) return std::nullopt;
  return id;
}

}  // namespace

ControlCommand command_from_json(const base::Json& line) {
  // get_string answers "absent" for a value that is not an object, which
  // makes such a line a ping without a session.
  const std::string type = string_or_empty(line, "type");
  if (type == "git_status") {
    GitStatusCommand command;
    command.request_id = string_or_empty(line, "request_id");
    command.session_id = string_or_empty(line, "session_id");
    command.project_id = string_or_empty(line, "project_id");
    command.authenticated_clone_url = base::get_string(line, "authenticated_clone_url");
    command.remote_name = base::get_string(line, "remote_name");
    command.default_branch = base::get_string(line, "default_branch");
    command.allow_base_ahead_fallback = base::get_bool(line, "allow_base_ahead_fallback");
    return command;
  }
  if (type == "set_llm_key") return SetLlmKeyCommand{string_or_empty(line, "key")};
  if (type == "set_workspace_token") return SetWorkspaceTokenCommand{string_or_empty(line, "token")};
  if (type == "stop") return StopCommand{usable_session_id(line)};
  return PingCommand{usable_session_id(line)};
}

}  // namespace stdin_agent
