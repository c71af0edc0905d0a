/*
 * Reduces a streamed reply to one result: items are pulled and dropped until the final response or
 * an error arrives.
 */
#include "llm/completion_model.h"

namespace llm {

runtime::Task<CompletionResult> CompletionModel::complete(CompletionRequest request) {
  std::unique_ptr<CompletionStream> s = stream(std::move(request));
  for (;;) {
    std::optional<StreamItem> item = co_await s->next();
    if (!item) break;
    if (auto* final_item = std::get_if<FinalResponse>(&*item)) {
      co_return CompletionResponse{std::move(final_item->message), final_item->usage, std::move(final_item->model),
                                   std::move(final_item->finish_reason)};
    }
    if (auto* error = std::get_if<CompletionError>(&*item)) co_return std::unexpected(std::move(*error));
  }
  // Only a stream that ends without either closing item gets here; status 0 means no HTTP status
  // applies.
  co_return std::unexpected(CompletionError{0, {}, "model stream ended without a reply"});
}

}  // namespace llm
