// PiiRevealHook: the run hook that lets tools work with real personal values
// while the model only ever reads placeholders. Before a tool call it asks
// the manager (RevealPii) for the values behind the placeholders in the
// arguments and rewrites them; after such a call it has the manager replace
// the values in the result again (ProtectPii). A failed reveal skips the
// call; a failed protection withholds the result.
//
// For tools whose arguments are code (bash), values are never spliced into
// the code: each placeholder becomes "${NIVRA_PII_<n>}" and the values travel
// in the argument member "nivra_pii_env" (see reveal_as_environment), which
// the tool turns into its child's environment.
//
// One per run, built by the agent assembly and pushed after the run-trace
// hook. Lives on the loop; not thread-safe. No state is held across an RPC
// but the set of revealed calls.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/frame/tool_traits.h"
#include "llm/hook.h"
#include "manager/client.h"

namespace agent::pii {

inline constexpr std::string_view kRevealFailedText =
    "The personal values in these arguments could not be resolved right now; the call did not run. Try again.";
inline constexpr std::string_view kProtectFailedText =
    "The call ran, but its result could not be checked for personal values, so it is withheld.";
// Results longer than this are cut (or have their images taken out) before
// they are protected.
inline constexpr size_t kProtectWholeMaxBytes = 262'144;
inline constexpr size_t kProtectCutBytes = 65'536;

// Where the hook records its timed spans (the run's trace): "pii_reveal"
// with meta "values", "pii_protect" with meta "bytes", each named after the
// tool and carrying the RPC's error text when it failed.
class TraceSpans {
 public:
  class Span {
   public:
    virtual ~Span() = default;  // closes the span
    virtual void meta(std::string_view key, uint64_t value) = 0;
    virtual void set_error(std::string text) = 0;
  };
  virtual ~TraceSpans() = default;
  virtual std::unique_ptr<Span> span(std::string_view kind, std::string_view name) = 0;
};

class PiiRevealHook final : public llm::RunHook {
 public:
  struct Options {
    // Tools whose arguments are code: they receive environment references.
    std::vector<std::string> code_tools = tools::code_tool_names();
  };

  PiiRevealHook(manager::WorkspaceManagerClient client, std::shared_ptr<TraceSpans> trace);
  PiiRevealHook(manager::WorkspaceManagerClient client, std::shared_ptr<TraceSpans> trace, Options options);

  // Tool calls only.
  bool observes(llm::HookEventKind kind) const override;

  runtime::Task<llm::ToolCallAnswer> on_tool_call(llm::RunContext& ctx, const llm::ToolCallDispatch& call) override;
  runtime::Task<llm::ToolOutcomeAnswer> on_tool_outcome(llm::RunContext& ctx,
                                                        const llm::ToolCallOutcome& outcome) override;

  // Calls whose arguments were rewritten and whose outcome has not come yet.
  const std::set<std::string, std::less<>>& revealed_calls() const { return revealed_calls_; }

 private:
  bool is_code_tool(std::string_view name) const;

  manager::WorkspaceManagerClient client_;
  std::shared_ptr<TraceSpans> trace_;
  Options options_;
  std::set<std::string, std::less<>> revealed_calls_;
};

}  // namespace agent::pii
