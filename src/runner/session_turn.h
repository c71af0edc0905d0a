// SessionTurn: the turn that one agent run answers, built by the drain loop
// from a claimed batch and lent to every phase of the run. Plain value, moved
// into AgentRunner::run_session; used by one task at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/run_trace.h"
#include "session/session.h"

namespace runner {

struct SessionTurn {
  session::Session session;     // the run's project id is session.project_id
  std::string session_id;       // the chat session's id
  std::string message_id;       // the user message answered (in-reply-to of the run's events)
  std::string assistant_id;     // the assistant message the run writes; empty when none was created
  std::string prompt;           // the batch's text
  std::string user_id;          // the sender's user id
  std::string model;            // the stored model text of the user message
  uint64_t context_window = 0;  // 0: none stamped
  std::string reasoning_effort;
  std::string reasoning_param;
  std::optional<bool> supports_vision;
  std::vector<std::string> media;  // media keys of the user message
  std::string sent_at;             // the user message's sent-at time
  agent::RunTrace trace;           // shared with the run's hooks and snapshot
};

}  // namespace runner
