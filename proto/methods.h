// The 64 RPCs of agent.WorkspaceManager, by name and HTTP/2 path, in the order
// the service declares them. The client keys its per-RPC call settings on
// these names; names are case-sensitive ("ListMCPTools", "CallMCPTool").
// Compile-time constants; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace agent {

// Holds a compile-time table that pairs each RPC name with its full HTTP/2 path, and a lookup from
// a name to its row. A caller passes a bare name to find_method, which scans
// kWorkspaceManagerMethods from the top and hands back a copy of the matching row, or an empty
// optional. The paths are written out as literals rather than joined from parts, so the two halves
// of a row have to be kept in step by hand. Nothing here is mutable, so there is no setup and no
// required order of calls.
struct RpcMethod {
  // A view, not an owned string: it stays valid because each row of the table is built from a
  // string literal, which lives as long as the program.
  std::string_view name;  // as on the wire, e.g. "GetSession"
  // The compiler does not compare this with name, so a renamed RPC needs both strings edited;
  // find_method matches on name alone and returns whatever path stands beside it.
  std::string_view path;  // "/agent.WorkspaceManager/" + name
};

// The package-qualified service name, which is the middle part of each path below. The rows repeat
// it as text and do not read this constant, so renaming the service means changing both.
inline constexpr std::string_view kWorkspaceManagerService = "agent.WorkspaceManager";

// The size is spelled out, so a 65th row does not compile until the 64 is raised. Too few rows
// would compile, with the tail filled by empty views that find_method("") would then match, so
// lower the number when a row goes.
inline constexpr std::array<RpcMethod, 64> kWorkspaceManagerMethods{{
    RpcMethod{"CreateSchedule", "/agent.WorkspaceManager/CreateSchedule"},
    RpcMethod{"UpdateSchedule", "/agent.WorkspaceManager/UpdateSchedule"},
    RpcMethod{"DeleteSchedule", "/agent.WorkspaceManager/DeleteSchedule"},
    RpcMethod{"GetSchedules", "/agent.WorkspaceManager/GetSchedules"},
    RpcMethod{"GetWorkspaceInfo", "/agent.WorkspaceManager/GetWorkspaceInfo"},
    RpcMethod{"ListProjectMessages", "/agent.WorkspaceManager/ListProjectMessages"},
    RpcMethod{"PostProjectMessage", "/agent.WorkspaceManager/PostProjectMessage"},
    RpcMethod{"ListChannels", "/agent.WorkspaceManager/ListChannels"},
    RpcMethod{"ListChannelMessages", "/agent.WorkspaceManager/ListChannelMessages"},
    RpcMethod{"CreateFlow", "/agent.WorkspaceManager/CreateFlow"},
    RpcMethod{"UpdateFlow", "/agent.WorkspaceManager/UpdateFlow"},
    RpcMethod{"GetFlowCatalog", "/agent.WorkspaceManager/GetFlowCatalog"},
    RpcMethod{"TestFlowTrigger", "/agent.WorkspaceManager/TestFlowTrigger"},
    RpcMethod{"GetFlow", "/agent.WorkspaceManager/GetFlow"},
    RpcMethod{"ListFlows", "/agent.WorkspaceManager/ListFlows"},
    RpcMethod{"SaveCanvas", "/agent.WorkspaceManager/SaveCanvas"},
    RpcMethod{"GetCanvas", "/agent.WorkspaceManager/GetCanvas"},
    RpcMethod{"ListCanvases", "/agent.WorkspaceManager/ListCanvases"},
    RpcMethod{"GetSessionMessages", "/agent.WorkspaceManager/GetSessionMessages"},
    RpcMethod{"GetSession", "/agent.WorkspaceManager/GetSession"},
    RpcMethod{"GetPendingMessages", "/agent.WorkspaceManager/GetPendingMessages"},
    RpcMethod{"GetSessionLastFileConflicts", "/agent.WorkspaceManager/GetSessionLastFileConflicts"},
    RpcMethod{"UpdateSessionSummary", "/agent.WorkspaceManager/UpdateSessionSummary"},
    RpcMethod{"CreateAssistantMessage", "/agent.WorkspaceManager/CreateAssistantMessage"},
    RpcMethod{"UpdateMessageStatus", "/agent.WorkspaceManager/UpdateMessageStatus"},
    RpcMethod{"CreateAgentRun", "/agent.WorkspaceManager/CreateAgentRun"},
    RpcMethod{"GetAgentRun", "/agent.WorkspaceManager/GetAgentRun"},
    RpcMethod{"GetConnections", "/agent.WorkspaceManager/GetConnections"},
    RpcMethod{"GetActions", "/agent.WorkspaceManager/GetActions"},
    RpcMethod{"GetTriggers", "/agent.WorkspaceManager/GetTriggers"},
    RpcMethod{"RunAction", "/agent.WorkspaceManager/RunAction"},
    RpcMethod{"AskUser", "/agent.WorkspaceManager/AskUser"},
    RpcMethod{"SearchConnectors", "/agent.WorkspaceManager/SearchConnectors"},
    RpcMethod{"SetProjectInstructions", "/agent.WorkspaceManager/SetProjectInstructions"},
    RpcMethod{"ListMCPTools", "/agent.WorkspaceManager/ListMCPTools"},
    RpcMethod{"CallMCPTool", "/agent.WorkspaceManager/CallMCPTool"},
    RpcMethod{"RequestClientTool", "/agent.WorkspaceManager/RequestClientTool"},
    RpcMethod{"AuthorizeComputerApp", "/agent.WorkspaceManager/AuthorizeComputerApp"},
    RpcMethod{"AuthorizeMcpTool", "/agent.WorkspaceManager/AuthorizeMcpTool"},
    RpcMethod{"WaitForToolCallDecision", "/agent.WorkspaceManager/WaitForToolCallDecision"},
    RpcMethod{"GetToolCallResult", "/agent.WorkspaceManager/GetToolCallResult"},
    RpcMethod{"PublishAgentEvent", "/agent.WorkspaceManager/PublishAgentEvent"},
    RpcMethod{"GetProjectFilesMetadata", "/agent.WorkspaceManager/GetProjectFilesMetadata"},
    RpcMethod{"UpsertProjectFilesMetadata", "/agent.WorkspaceManager/UpsertProjectFilesMetadata"},
    RpcMethod{"MarkProjectFilesDeleted", "/agent.WorkspaceManager/MarkProjectFilesDeleted"},
    RpcMethod{"GetSessionFileState", "/agent.WorkspaceManager/GetSessionFileState"},
    RpcMethod{"SearchFacts", "/agent.WorkspaceManager/SearchFacts"},
    RpcMethod{"RevealPii", "/agent.WorkspaceManager/RevealPii"},
    RpcMethod{"ProtectPii", "/agent.WorkspaceManager/ProtectPii"},
    RpcMethod{"PersonTokens", "/agent.WorkspaceManager/PersonTokens"},
    RpcMethod{"WebFetch", "/agent.WorkspaceManager/WebFetch"},
    RpcMethod{"WebSearch", "/agent.WorkspaceManager/WebSearch"},
    RpcMethod{"GenerateImage", "/agent.WorkspaceManager/GenerateImage"},
    RpcMethod{"GetChatObject", "/agent.WorkspaceManager/GetChatObject"},
    RpcMethod{"FinalizeMessage", "/agent.WorkspaceManager/FinalizeMessage"},
    RpcMethod{"DownloadSkill", "/agent.WorkspaceManager/DownloadSkill"},
    RpcMethod{"ListSkills", "/agent.WorkspaceManager/ListSkills"},
    RpcMethod{"CreateSubagentSession", "/agent.WorkspaceManager/CreateSubagentSession"},
    RpcMethod{"GetModelConfig", "/agent.WorkspaceManager/GetModelConfig"},
    RpcMethod{"GetModelInfo", "/agent.WorkspaceManager/GetModelInfo"},
    RpcMethod{"GetGitCloneCredentials", "/agent.WorkspaceManager/GetGitCloneCredentials"},
    RpcMethod{"GitHubQuery", "/agent.WorkspaceManager/GitHubQuery"},
    RpcMethod{"GitSessionInit", "/agent.WorkspaceManager/GitSessionInit"},
    RpcMethod{"GitSessionFinalize", "/agent.WorkspaceManager/GitSessionFinalize"},
}};

// The method whose name is exactly `name`, if the service has one.
constexpr std::optional<RpcMethod> find_method(std::string_view name) {
  // Row order does not change the result as long as names stay unique; with a duplicate, the
  // earlier row would win.
  for (const RpcMethod& m : kWorkspaceManagerMethods) {
    // The whole string must match: "GetSession" passes over the earlier "GetSessionMessages" row
    // and stops at its own. The copy is two views, so it stays usable after the call.
    if (m.name == name) return m;
  }
  // Also the answer for a full path such as "/agent.WorkspaceManager/GetSession", since paths are
  // never compared.
  return std::nullopt;
}

}  // namespace agent
