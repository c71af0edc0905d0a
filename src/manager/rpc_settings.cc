#include "manager/rpc_settings.h"

#include "config/env.h"

namespace manager::client {

namespace {
constexpr bool kRetried = true;
constexpr bool kNotRetried = false;
constexpr bool kProvenance = true;
constexpr bool kPlain = false;
}  // namespace

const std::array<RpcSettings, 64> kRpcSettings{{
    {"AskUser", 30, kNotRetried, kProvenance},
    {"AuthorizeComputerApp", 15, kRetried, kProvenance},
    {"AuthorizeMcpTool", 15, kRetried, kProvenance},
    {"CallMCPTool", 60, kNotRetried, kPlain},
    {"CreateAgentRun", 10, kNotRetried, kPlain},
    {"CreateAssistantMessage", 10, kNotRetried, kPlain},
    {"CreateFlow", 150, kNotRetried, kProvenance},
    {"CreateSchedule", 15, kNotRetried, kProvenance},
    {"CreateSubagentSession", 15, kNotRetried, kPlain},
    {"DeleteSchedule", 15, kRetried, kPlain},
    {"DownloadSkill", 15, kRetried, kPlain},
    {"FinalizeMessage", 15, kRetried, kPlain},
    {"GenerateImage", 150, kNotRetried, kPlain},
    {"GetActions", 10, kRetried, kPlain},
    {"GetAgentRun", 10, kRetried, kPlain},
    {"GetCanvas", 15, kRetried, kPlain},
    {"GetChatObject", 30, kRetried, kPlain},
    {"GetConnections", 10, kRetried, kPlain},
    {"GetFlow", 15, kRetried, kPlain},
    {"GetFlowCatalog", 15, kRetried, kPlain},
    {"GetGitCloneCredentials", 30, kRetried, kPlain},
    {"GetModelConfig", 5, kRetried, kPlain},
    {"GetModelInfo", 10, kRetried, kPlain},
    {"GetPendingMessages", 10, kRetried, kPlain},
    {"GetProjectFilesMetadata", 10, kRetried, kPlain, /*with_content_secs=*/60},
    {"GetSchedules", 15, kRetried, kPlain},
    {"GetSession", 10, kRetried, kPlain},
    {"GetSessionFileState", 10, kRetried, kPlain},
    {"GetSessionLastFileConflicts", 10, kRetried, kPlain},
    {"GetSessionMessages", 10, kRetried, kPlain},
    {"GetToolCallResult", 10, kRetried, kPlain},
    {"GetTriggers", 10, kRetried, kPlain},
    {"GetWorkspaceInfo", 15, kRetried, kProvenance},
    {"GitHubQuery", 45, kRetried, kPlain},
    {"GitSessionFinalize", 15, kNotRetried, kPlain},
    {"GitSessionInit", 15, kRetried, kPlain},
    {"ListCanvases", 15, kRetried, kPlain},
    {"ListChannelMessages", 15, kRetried, kProvenance},
    {"ListChannels", 15, kRetried, kProvenance},
    {"ListFlows", 15, kRetried, kPlain},
    {"ListMCPTools", 15, kRetried, kPlain},
    {"ListProjectMessages", 15, kRetried, kProvenance},
    {"ListSkills", 15, kRetried, kPlain},
    {"MarkProjectFilesDeleted", 10, kRetried, kPlain},
    {"PersonTokens", 30, kRetried, kPlain},
    {"PostProjectMessage", 15, kNotRetried, kProvenance},
    {"ProtectPii", 30, kRetried, kPlain},
    {"PublishAgentEvent", 10, kNotRetried, kPlain},
    {"RequestClientTool", 30, kNotRetried, kProvenance},
    {"RevealPii", 30, kRetried, kPlain},
    {"RunAction", 30, kNotRetried, kProvenance},
    {"SaveCanvas", 60, kNotRetried, kPlain},
    {"SearchConnectors", 10, kRetried, kPlain},
    {"SearchFacts", 30, kRetried, kPlain},
    {"SetProjectInstructions", 10, kRetried, kPlain},
    {"TestFlowTrigger", 150, kRetried, kPlain},
    {"UpdateFlow", 150, kNotRetried, kProvenance},
    {"UpdateMessageStatus", 10, kRetried, kPlain},
    {"UpdateSchedule", 15, kRetried, kPlain},
    {"UpdateSessionSummary", 10, kRetried, kPlain},
    {"UpsertProjectFilesMetadata", 10, kRetried, kPlain},
    {"WaitForToolCallDecision", 0, kRetried, kPlain, 0, &config::env::tool_call_wait_timeout},
    {"WebFetch", 60, kRetried, kPlain},
    {"WebSearch", 15, kRetried, kPlain},
}};

const RpcSettings* find_rpc_settings(std::string_view rpc) {
  for (const RpcSettings& row : kRpcSettings) {
    if (row.rpc == rpc) return &row;
  }
  return nullptr;
}

}  // namespace manager::client
