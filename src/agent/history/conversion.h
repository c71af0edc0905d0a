// The model-facing history of a run: a session's stored rows turned into the
// messages the model sees (sender prefixes, skill documents, tool calls and
// results rebuilt from their rows, long results cut, old results cleared),
// or the previous run's transcript reused when only new user or skill rows
// came after it, so the request starts with the same bytes as before.
//
// Runs on the runner's task and never fails: a bad row is dropped alone. The
// warm path holds the session's cleared-set lock for its clear pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/message.h"
#include "session/session.h"
#include "skills/skill.h"

namespace agent::history {

// The result text of a call whose result row is missing (a run that ended
// between storing the call and its result): the endpoint refuses a call
// without an answer.
inline constexpr std::string_view kNoResultRecorded =
    "[no result was recorded for this tool call; it may or may not have taken effect]";

struct HistoryInputs {
  const std::vector<skills::Skill>& skills;
  std::optional<std::filesystem::path> skill_cache_root;
  std::optional<std::filesystem::path> project_dir;  // the root of images the user text names
  bool vision = false;                               // whether the model takes images
};

// "@{user_id} ({placeholder}) [{sent_at}]: " with the missing pieces left
// out; "[{sent_at}] " without a user; empty without both.
std::string sender_prefix(const std::map<std::string, std::string, std::less<>>& person_placeholders,
                          std::string_view user_id, std::string_view sent_at);

// The full conversion. The clear pass runs with a fresh cleared set, so
// nothing is recorded in the session.
std::vector<llm::Message> to_model_messages(const session::Session& session, const HistoryInputs& inputs);

// The warm transcript plus the rows after it when it still fits the rows
// (its last row's id matches and only "user" or "skill" rows follow), with
// the session's recorded clearings re-applied and new ones recorded; else
// the full conversion.
std::vector<llm::Message> model_history_for_run(const session::Session& session, const HistoryInputs& inputs);

// The session's summary tokens plus the estimate of its full conversion
// (no project directory, no vision). Saturates.
uint64_t estimate_model_facing_tokens(const session::Session& session, const std::vector<skills::Skill>& skills,
                                      const std::optional<std::filesystem::path>& skill_cache_root);

// "{speaker}: {text}" with the text cut to 65,536 bytes at a character
// boundary, without a marker.
std::string compaction_transcript_line(std::string_view speaker, std::string_view text);

}  // namespace agent::history
