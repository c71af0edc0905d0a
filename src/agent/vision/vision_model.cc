#include "agent/vision/vision_model.h"

#include <utility>

#include "agent/mid_run/mid_run.h"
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

std::shared_ptr<VisionRequestHook> VisionExpandingModel::hook() const { return std::make_shared<VisionRequestHook>(*this); }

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
  std::string tools_json;
  tools_json.reserve(128);
  try {
    tools_json = llm::tools_json(request.tools).dump();
  } catch (const std::exception&) {
    tools_json.clear();
  }
  // Without a summary model or a context window this is the rewrite alone.
  const mid_run::Settings settings{context_window_, threshold_pct_, summary_model_};
  llm::CompletionRequest prepared =
      co_await mid_run::prepare(std::move(request), ctx.scratchpad, settings, tools_json,
                                [this](llm::CompletionRequest r, const std::string& json) { return rewrite(std::move(r), json); });
  probe_.observe(prepared);
  co_return prepared;
}

llm::CompletionRequest VisionRequestHook::rewrite(llm::CompletionRequest request, const std::string&) const {
  // The tool-media expansion and the clearing of old tool results go here.
  return request;
}

}  // namespace agent::vision
