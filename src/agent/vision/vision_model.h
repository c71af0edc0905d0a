// VisionExpandingModel: the run's completion model as model resolution
// hands it to the agent build, with what the vision request hook needs to
// prepare that model's requests: whether the model takes images, its
// context window and compaction settings, the prompt-cache routing key, and
// the session-wide request state (the prefix probe, the cleared tool calls).
// The agent is built on the inner model; hook() makes the hook that shares
// this state. The wrapper itself makes no model calls.
//
// A plain value whose shared parts are reference-counted: copies share the
// inner model, the summary model, the probe and the cleared set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tool_media/store.h"
#include "llm/completion_model.h"
#include "llm/hook.h"
#include "llm/prefix_probe.h"

namespace agent::vision {

class VisionRequestHook;

struct VisionExpandingModel {
  std::optional<std::string> cache_key;  // prompt-cache routing key
  llm::PrefixProbe probe;
  llm::ClearedToolCalls cleared_tool_calls;
  uint64_t context_window = 0;  // tokens; 0 turns compaction and clearing off
  // The model that writes mid-run summaries; only when compaction is on.
  std::shared_ptr<llm::CompletionModel> summary_model;
  uint8_t threshold_pct = 0;  // read only with a summary model
  bool vision = false;
  std::shared_ptr<llm::CompletionModel> inner;

  // A fresh wrapper: no key, a new probe and cleared set, no compaction.
  static VisionExpandingModel with_vision_support(std::shared_ptr<llm::CompletionModel> inner, bool vision);

  // The key when it is not empty and prompt-cache routing is on
  // (NIVRA_PROMPT_CACHE_ROUTING), else none, also when one was set before.
  VisionExpandingModel with_cache_key(std::string_view key) const;
  VisionExpandingModel with_cache_key(std::string_view key, bool routing) const;

  // The same model for a separate conversation (a sub-agent): a new probe
  // and cleared set, the key by the rule of with_cache_key.
  VisionExpandingModel for_session(std::string_view key) const;

  // The first hook of the run's stack, sharing this wrapper's state.
  std::shared_ptr<VisionRequestHook> hook() const;
};

// Sees every model request of the run and replaces it by a prepared one;
// every request that leaves it is fingerprinted by the prefix probe.
// Preparing is, in this order: the run's mid-run summary applied, tool
// images expanded for vision models and old tool results cleared, and a
// new mid-run summary when the request is still over the threshold.
class VisionRequestHook : public llm::RunHook {
 public:
  explicit VisionRequestHook(const VisionExpandingModel& model);
  ~VisionRequestHook() override;

  bool observes(llm::HookEventKind kind) const override { return kind == llm::HookEventKind::ModelRequest; }
  runtime::Task<llm::ModelRequestAnswer> on_model_request(llm::RunContext& ctx,
                                                          const llm::ModelRequestDispatch& dispatch) override;

  // The request as it is sent; waits for a summary call when one is made.
  runtime::Task<llm::CompletionRequest> prepare(llm::CompletionRequest request, llm::RunContext& ctx);

  // Tool images for vision models and the clearing of old tool results,
  // over the request and its tool definitions as JSON text.
  llm::CompletionRequest rewrite(llm::CompletionRequest request, const std::string& tools_json) const;

  const std::optional<std::string>& cache_key() const { return cache_key_; }
  const llm::PrefixProbe& probe() const { return probe_; }
  const llm::ClearedToolCalls& cleared_tool_calls() const { return cleared_tool_calls_; }
  uint64_t context_window() const { return context_window_; }
  const std::shared_ptr<llm::CompletionModel>& summary_model() const { return summary_model_; }
  uint8_t threshold_pct() const { return threshold_pct_; }
  bool vision() const { return vision_; }

 private:
  std::optional<std::string> cache_key_;
  llm::PrefixProbe probe_;
  llm::ClearedToolCalls cleared_tool_calls_;
  uint64_t context_window_ = 0;
  std::shared_ptr<llm::CompletionModel> summary_model_;
  uint8_t threshold_pct_ = 0;
  bool vision_ = false;
  // What the expansion stores lives as long as the run's hook.
  tool_media::store::Tracker media_ = tool_media::store::new_tracker();
};

}  // namespace agent::vision
