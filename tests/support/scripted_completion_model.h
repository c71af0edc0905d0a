// ScriptedCompletionModel: an in-process completion model for agent-loop
// tests and benchmarks. Each request takes the next queued reply and plays
// its steps as stream items; a step may also hold the stream until the test
// releases it, or forever (a stalled connection). Every request is recorded.
//
//   auto model = std::make_shared<ScriptedCompletionModel>();
//   model->push(ScriptedReply().text("Hel").text("lo").finish());
//   model->push(ScriptedReply().tool_call("c1", "read", R"({"path":"a"})").finish());
//
// A request with no reply queued gets a CompletionError. Lives on the loop.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "llm/completion_model.h"
#include "runtime/notify.h"

namespace test_support {

struct ScriptedStall {
  // Released by notify_one(); a null gate stalls for ever.
  std::shared_ptr<runtime::Notify> gate;
};

using ScriptedStep = std::variant<llm::StreamItem, ScriptedStall>;

class ScriptedReply {
 public:
  ScriptedReply& text(std::string t) {
    message_.content.push_back(llm::TextPart{t});
    return item(llm::TextChunk{std::move(t)});
  }
  ScriptedReply& reasoning(std::string t, uint32_t index = 0) { return item(llm::ReasoningChunk{std::move(t), index}); }
  ScriptedReply& reasoning_block(std::string t, uint32_t index = 0) {
    return item(llm::ReasoningBlock{llm::ReasoningPart{std::move(t), index, nullptr}});
  }
  ScriptedReply& tool_call(std::string id, std::string name, std::string arguments) {
    llm::ToolCallPart call = llm::make_tool_call(std::move(id), std::move(name), arguments);
    const auto index = static_cast<uint32_t>(calls_++);
    item(llm::ToolCallChunk{index, call.id, call.name, arguments});
    message_.content.push_back(call);
    return item(llm::ToolCallComplete{index, std::move(call)});
  }
  ScriptedReply& stall(std::shared_ptr<runtime::Notify> gate = nullptr) {
    steps_.push_back(ScriptedStall{std::move(gate)});
    return *this;
  }
  ScriptedReply& usage(llm::Usage u) {
    usage_ = u;
    return *this;
  }
  // The final item: the assembled reply of the steps so far.
  ScriptedReply& finish(std::string model = "scripted-model") {
    return item(
        llm::FinalResponse{message_, usage_, std::move(model), message_.tool_calls().empty() ? "stop" : "tool_calls"});
  }
  ScriptedReply& fail(std::string message, int status = 0) {
    return item(llm::CompletionError{status, {}, std::move(message)});
  }
  ScriptedReply& item(llm::StreamItem i) {
    steps_.push_back(std::move(i));
    return *this;
  }

  std::vector<ScriptedStep> steps() const { return steps_; }

 private:
  std::vector<ScriptedStep> steps_;
  llm::AssistantMessage message_;
  llm::Usage usage_;
  std::size_t calls_ = 0;
};

class ScriptedCompletionModel final : public llm::CompletionModel {
 public:
  void push(const ScriptedReply& reply) { replies_.push_back(reply.steps()); }
  // Plays the same reply for every request from now on (benchmarks).
  void repeat(const ScriptedReply& reply) { repeat_ = reply.steps(); }
  // Off: requests are not kept (benchmarks with long runs).
  bool record = true;

  const std::vector<llm::CompletionRequest>& requests() const { return requests_; }
  std::size_t request_count() const { return count_; }
  // Streams handed out and not yet dropped.
  int live_streams() const { return *live_; }

  std::unique_ptr<llm::CompletionStream> stream(llm::CompletionRequest request) override {
    return stream_borrowed(request);
  }
  std::unique_ptr<llm::CompletionStream> stream_borrowed(const llm::CompletionRequest& request) override {
    ++count_;
    if (record) requests_.push_back(request);
    std::vector<ScriptedStep> steps;
    if (!replies_.empty()) {
      steps = std::move(replies_.front());
      replies_.pop_front();
    } else if (repeat_) {
      steps = *repeat_;
    } else {
      steps.push_back(llm::StreamItem(llm::CompletionError{0, {}, "no scripted reply"}));
    }
    return std::make_unique<Stream>(std::move(steps), live_);
  }

 private:
  class Stream final : public llm::CompletionStream {
   public:
    Stream(std::vector<ScriptedStep> steps, std::shared_ptr<int> live)
        : steps_(std::move(steps)), live_(std::move(live)) {
      ++*live_;
    }
    ~Stream() override { --*live_; }
    runtime::Task<std::optional<llm::StreamItem>> next() override {
      while (at_ < steps_.size()) {
        ScriptedStep& step = steps_[at_++];
        if (auto* stall = std::get_if<ScriptedStall>(&step)) {
          if (stall->gate) {
            co_await stall->gate->wait();
          } else {
            runtime::Notify never;
            co_await never.wait();
          }
          continue;
        }
        co_return std::move(std::get<llm::StreamItem>(step));
      }
      co_return std::nullopt;
    }

   private:
    std::vector<ScriptedStep> steps_;
    std::size_t at_ = 0;
    std::shared_ptr<int> live_;
  };

  std::deque<std::vector<ScriptedStep>> replies_;
  std::optional<std::vector<ScriptedStep>> repeat_;
  std::vector<llm::CompletionRequest> requests_;
  std::size_t count_ = 0;
  std::shared_ptr<int> live_ = std::make_shared<int>(0);
};

}  // namespace test_support
