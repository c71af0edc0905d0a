#include "agent/vision/vision_model.h"

#include <utility>

#include "agent/history/budget.h"
#include "agent/mid_run/mid_run.h"
#include "agent/tool_media/store.h"
#include "agent/tool_media/vision_expand.h"
#include "base/json.h"
#include "config/env.h"

namespace agent::vision {

VisionExpandingModel VisionExpandingModel::with_vision_support(std::shared_ptr<llm::CompletionModel> inner,
                                                               bool vision) {
  VisionExpandingModel m;
  m.inner = std::move(inner);
  m.vision = vision;
  return m;
}

VisionExpandingModel VisionExpandingModel::with_cache_key(std::string_view key) const {
  return with_cache_key(key, config::env::prompt_cache_routing());
}

VisionExpandingModel VisionExpandingModel::with_cache_key(std::string_view key, bool routing) const {
  VisionExpandingModel m = *this;
  if (!key.empty() && routing) {
    m.cache_key = std::string(key);
  } else {
    m.cache_key.reset();
  }
  return m;
}

VisionExpandingModel VisionExpandingModel::for_session(std::string_view key) const {
  VisionExpandingModel m = *this;
  m.probe = llm::PrefixProbe();
  m.cleared_tool_calls = llm::ClearedToolCalls();
  return m.with_cache_key(key);
}

std::shared_ptr<VisionRequestHook> VisionExpandingModel::hook() const {
  return std::make_shared<VisionRequestHook>(*this);
}

VisionRequestHook::VisionRequestHook(const VisionExpandingModel& model)
    : cache_key_(model.cache_key),
      probe_(model.probe),
      cleared_tool_calls_(model.cleared_tool_calls),
      context_window_(model.context_window),
      summary_model_(model.summary_model),
      threshold_pct_(model.threshold_pct),
      vision_(model.vision) {}

runtime::Task<llm::ModelRequestAnswer> VisionRequestHook::on_model_request(llm::RunContext& ctx,
                                                                           const llm::ModelRequestDispatch& dispatch) {
  llm::CompletionRequest copy = dispatch.request;
  co_return co_await prepare(std::move(copy), ctx);
}

runtime::Task<llm::CompletionRequest> VisionRequestHook::prepare(llm::CompletionRequest request, llm::RunContext& ctx) {
  // Made once per request: every size estimate counts the tool definitions.
  // Only clearing and compaction estimate sizes, and both are off without a
  // context window, so a run without one never pays for the text.
  std::string tools_json;
  if (context_window_ != 0) tools_json = llm::strict_tools_text(request.tools);
  // Without a summary model or a context window this is the rewrite alone.
  const mid_run::Settings settings{context_window_, threshold_pct_, summary_model_};
  llm::CompletionRequest prepared = co_await mid_run::prepare(
      std::move(request), ctx.scratchpad, settings, tools_json,
      [this](llm::CompletionRequest r, const std::string& json) { return rewrite(std::move(r), json); });
  probe_.observe(prepared);
  co_return prepared;
}

VisionRequestHook::~VisionRequestHook() {
  // Images the expansion stored for this run's requests.
  if (media_) tool_media::store::purge_path_set(*media_);
}

llm::CompletionRequest VisionRequestHook::rewrite(llm::CompletionRequest request, const std::string& tools_json) const {
  {
    const tool_media::store::TrackerBinding bind(media_);
    request = tool_media::vision_model::expand_completion_request_with(std::move(request), vision_);
  }
  if (context_window_ != 0) {
    // The pass re-applies the session's cleared calls and records the ones
    // it clears now into the session's set, for every later request.
    if (cleared_tool_calls_.size() != 0 ||
        history::may_reach_clear_trigger(request.messages, tools_json, context_window_)) {
      history::clear_request_tool_results(request.messages, tools_json, context_window_, cleared_tool_calls_);
    }
  }
  if (cache_key_) {
    if (!request.additional_params) request.additional_params = base::Json::object();
    if (request.additional_params->is_object()) {
      for (const char* key : {"prompt_cache_key", "session_id"}) {
        if (!request.additional_params->contains(key)) (*request.additional_params)[key] = *cache_key_;
      }
    }
  }
  return request;
}

}  // namespace agent::vision
