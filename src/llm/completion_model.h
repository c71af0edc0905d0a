// The interface of a language model that the agent loop, its hooks and the
// summariser call: one request in, a streamed reply out, item by item.
//
// Models are shared by reference counting (several owners call one model);
// an implementation must allow calls from several tasks at once. A stream
// belongs to the task that pulls it: next() runs on the loop, one call at a
// time. Cancelling the pulling task (or dropping the stream) ends the
// request at once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "llm/request.h"
#include "llm/stream_item.h"
#include "runtime/task.h"

namespace llm {

class CompletionStream {
 public:
  virtual ~CompletionStream() = default;

  // The next item. A stream ends with one FinalResponse or one
  // CompletionError item; after it, nullopt. Cancellable: a cancelled pull
  // throws asio::system_error (operation_aborted) out of co_await.
  virtual runtime::Task<std::optional<StreamItem>> next() = 0;
};

struct CompletionResponse {
  AssistantMessage message;
  Usage usage;
  std::string model;
  std::string finish_reason;
};

using CompletionResult = std::expected<CompletionResponse, CompletionError>;

class CompletionModel {
 public:
  virtual ~CompletionModel() = default;

  // Starts the request; nothing is sent before the first next().
  virtual std::unique_ptr<CompletionStream> stream(CompletionRequest request) = 0;

  // stream() for a caller that keeps its request (the agent loop sends the
  // same growing history every turn). By default a copy goes to stream();
  // a model that reads the request at once may skip the copy. The request
  // must outlive only this call.
  virtual std::unique_ptr<CompletionStream> stream_borrowed(const CompletionRequest& request) {
    return stream(request);
  }

  // The whole reply: the stream pulled to its end.
  virtual runtime::Task<CompletionResult> complete(CompletionRequest request);
};

}  // namespace llm
