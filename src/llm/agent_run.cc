#include "llm/agent_run.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "runtime/notify.h"

namespace llm {

struct AgentRun::Channel {
  AgentSpec spec;
  Message prompt;
  std::vector<Message> history;

  bool started = false;
  bool ended = false;
  // The consumer has taken the item in `slot` and not yet asked for more.
  bool owes_ack = false;
  std::optional<RunItem> slot;
  runtime::Notify item_ready;  // the run to the consumer
  runtime::Notify want_more;   // the consumer to the run
  runtime::JoinHandle<void> task;
};

namespace {

std::string fault_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown fault";
  }
}

void add_usage(Usage& total, const Usage& u) {
  total.input_tokens += u.input_tokens;
  total.output_tokens += u.output_tokens;
  total.cached_input_tokens += u.cached_input_tokens;
  total.cache_write_tokens += u.cache_write_tokens;
  total.reasoning_tokens += u.reasoning_tokens;
}

bool allowed_by_choice(const std::optional<ToolChoice>& choice, const std::string& name) {
  if (!choice) return true;
  switch (choice->kind) {
    case ToolChoice::Kind::None: return false;
    case ToolChoice::Kind::Function: return choice->function == name;
    default: return true;
  }
}

std::string invalid_call_text(const InvalidToolCall& call) {
  switch (call.reason) {
    case InvalidToolCall::Reason::UnknownTool: return "tool not found: " + call.name;
    case InvalidToolCall::Reason::NotAllowedByToolChoice:
      return "tool " + call.name + " may not be called in this turn";
    case InvalidToolCall::Reason::UnparsableArguments:
      return "the arguments of tool " + call.name + " are not valid JSON";
    case InvalidToolCall::Reason::ArgumentsTooDeep: return nesting_refusal_for(call.name);
  }
  return "invalid tool call";
}

// Runs one call; a tool that throws anyway gets its fault as an error text.
runtime::Task<ToolOutput> call_tool(ToolPtr tool, SharedText arguments, ToolCallContext context) {
  std::exception_ptr fault;
  try {
    co_return co_await tool->call_shared(std::move(arguments), std::move(context));
  } catch (...) {
    fault = std::current_exception();
    if (runtime::is_abort(fault)) throw;
  }
  co_return ToolOutput::error("tool " + tool->name() + " failed: " + fault_text(fault));
}

// One call of a model turn on its way through the tool server.
struct PendingCall {
  ToolCallPart call;
  ToolCallDispatch dispatch;
  ToolPtr tool;                      // set when the call runs
  bool dispatched = false;           // went through the dispatch hooks
  std::optional<ToolOutput> output;  // set when it is answered without running
};

class RunDriver {
 public:
  explicit RunDriver(AgentRun::Channel& ch) : ch_(ch), spec_(std::move(ch.spec)) {
    messages_ = std::move(ch.history);
    prompt_index_ = messages_.size();
    messages_.push_back(std::move(ch.prompt));
    for (const ToolPtr& tool : spec_.tools) definitions_.push_back(tool->definition());
    for (std::size_t kind = 0; kind < observers_.size(); ++kind) {
      for (const RunHookPtr& hook : spec_.hooks) {
        if (hook->observes(static_cast<HookEventKind>(kind))) observers_[kind].push_back(hook.get());
      }
    }
  }

  runtime::Task<void> run() {
    for (const RunHookPtr& hook : spec_.hooks) co_await hook->on_run_start(ctx_);
    std::exception_ptr fault;
    try {
      co_await turns();
    } catch (...) {
      fault = std::current_exception();
      if (runtime::is_abort(fault)) throw;
    }
    if (fault) {
      RunError error;
      error.message = "agent loop fault: " + fault_text(fault);
      emit_last(std::move(error));
    }
    for (const RunHookPtr& hook : spec_.hooks) co_await hook->on_run_settled(ctx_);
  }

 private:
  // Hands the item over, then waits until the consumer asks for more.
  runtime::Task<void> emit(RunItem item) {
    emit_last(std::move(item));
    co_await ch_.want_more.wait();
  }

  // The run's closing item: nothing follows it, so the loop does not wait
  // for the consumer to take it. A consumer that stops there drops a run
  // that has already ended, not one it must abort.
  void emit_last(RunItem item) {
    ch_.slot.emplace(std::move(item));
    ch_.item_ready.notify_one();
  }

  // The hooks that observe `kind`, in stack order; asked once per run.
  const std::vector<RunHook*>& observers(HookEventKind kind) const {
    return observers_[static_cast<std::size_t>(kind)];
  }

  CompletionRequest base_request() {
    CompletionRequest req;
    req.preamble = spec_.settings.preamble;
    req.messages = std::move(messages_);
    req.tools = std::move(definitions_);
    req.tool_choice = spec_.settings.tool_choice;
    req.temperature = spec_.settings.temperature;
    req.max_tokens = spec_.settings.max_tokens;
    req.additional_params = spec_.settings.additional_params;
    return req;
  }

  runtime::Task<void> turns() {
    const uint64_t limit = spec_.settings.turn_limit;
    for (uint64_t turn = 1;; ++turn) {
      if (turn > limit || turn == 0) {
        RunError error;
        error.message = turn_limit_message(limit);
        emit_last(std::move(error));
        co_return;
      }
      if (!co_await one_turn(turn)) co_return;
    }
  }

  // False when the run has ended.
  runtime::Task<bool> one_turn(uint64_t turn) {
    // The loop's own history travels in `base` and comes back after the
    // turn; a hook's rewrite is a separate request that only the model sees.
    CompletionRequest base = base_request();
    std::optional<CompletionRequest> rewritten = co_await rewritten_by_hooks(base, turn);
    const CompletionRequest& sent = rewritten ? *rewritten : base;
    const std::optional<ToolChoice> sent_choice = sent.tool_choice;
    CompletionResult result = co_await stream_reply(sent);
    for (RunHook* hook : observers(HookEventKind::ModelRequest)) {
      ModelRequestOutcome outcome{sent, turn, result};
      co_await hook->on_model_request_outcome(ctx_, outcome);
    }
    messages_ = std::move(base.messages);
    definitions_ = std::move(base.tools);
    rewritten.reset();

    if (!result.has_value()) {
      end_with_error(std::move(result.error()));
      co_return false;
    }
    CompletionResponse& reply = *result;
    add_usage(total_, reply.usage);
    RunItem finished_call = RunModelCallFinished{turn, reply.usage, reply.model};
    co_await emit(std::move(finished_call));

    ModelTurnAnswer decision = co_await turn_decision(turn, reply.message);
    if (decision.kind != ModelTurnAnswer::Kind::Accept) {
      // A plain retry forgets the reply; a retry with a message lets the
      // model see what it said and why it is asked again.
      if (decision.kind == ModelTurnAnswer::Kind::RetryWithMessage) {
        messages_.push_back(std::move(reply.message));
        messages_.push_back(user_text(std::move(decision.message)));
      }
      RunItem retried = RunTurnRetried{turn};
      co_await emit(std::move(retried));
      co_return true;
    }

    std::vector<ToolCallPart> calls = reply.message.tool_calls();
    messages_.push_back(std::move(reply.message));
    if (calls.empty()) {
      end_with_final_response();
      co_return false;
    }
    co_await run_tools(std::move(calls), sent_choice);
    co_return true;
  }

  // The request as the hooks rewrote it, each seeing the one before's
  // rewrite; none when no hook rewrote it.
  runtime::Task<std::optional<CompletionRequest>> rewritten_by_hooks(const CompletionRequest& base, uint64_t turn) {
    std::optional<CompletionRequest> rewritten;
    for (RunHook* hook : observers(HookEventKind::ModelRequest)) {
      ModelRequestDispatch dispatch{rewritten ? *rewritten : base, turn};
      ModelRequestAnswer answer = co_await hook->on_model_request(ctx_, dispatch);
      if (answer) rewritten = std::move(*answer);
    }
    co_return rewritten;
  }

  // The model's reply to `sent`; its chunks are shown to the hooks and
  // emitted as they come. A stream that ends without a reply is a failure.
  runtime::Task<CompletionResult> stream_reply(const CompletionRequest& sent) {
    std::unique_ptr<CompletionStream> stream = spec_.model->stream_borrowed(sent);
    while (true) {
      std::optional<StreamItem> item = co_await stream->next();
      if (!item) break;
      if (auto* text = std::get_if<TextChunk>(&*item)) {
        for (RunHook* hook : observers(HookEventKind::TextDelta)) hook->on_text_delta(ctx_, text->text);
        RunItem out = RunTextChunk{std::move(text->text)};
        co_await emit(std::move(out));
      } else if (auto* reasoning = std::get_if<ReasoningChunk>(&*item)) {
        for (RunHook* hook : observers(HookEventKind::ReasoningDelta)) hook->on_reasoning_delta(ctx_, reasoning->text);
        RunItem out = RunReasoningChunk{std::move(reasoning->text), reasoning->index};
        co_await emit(std::move(out));
      } else if (auto* block = std::get_if<ReasoningBlock>(&*item)) {
        RunItem out = RunReasoningBlock{std::move(block->reasoning.text), block->reasoning.index};
        co_await emit(std::move(out));
      } else if (auto* chunk = std::get_if<ToolCallChunk>(&*item)) {
        for (RunHook* hook : observers(HookEventKind::ToolCallDelta)) hook->on_tool_call_delta(ctx_, *chunk);
      } else if (auto* call = std::get_if<ToolCallComplete>(&*item)) {
        RunItem out = RunToolCall{std::move(call->call)};
        co_await emit(std::move(out));
      } else if (auto* final_item = std::get_if<FinalResponse>(&*item)) {
        CompletionResult reply(CompletionResponse{std::move(final_item->message), final_item->usage,
                                                  std::move(final_item->model), std::move(final_item->finish_reason)});
        co_return reply;
      } else if (auto* error = std::get_if<CompletionError>(&*item)) {
        CompletionResult failed(std::unexpected(std::move(*error)));
        co_return failed;
      }
    }
    CompletionResult ended(std::unexpected(CompletionError{0, {}, "model stream ended without a reply"}));
    co_return ended;
  }

  // The first answer of the hooks that does not accept the model's turn;
  // acceptance when they all do.
  runtime::Task<ModelTurnAnswer> turn_decision(uint64_t turn, const AssistantMessage& message) {
    ModelTurnFinished finished{turn, message.text(), message.tool_calls()};
    for (RunHook* hook : observers(HookEventKind::ModelTurnFinished)) {
      ModelTurnAnswer answer = co_await hook->on_model_turn_finished(ctx_, finished);
      if (answer.kind != ModelTurnAnswer::Kind::Accept) co_return answer;
    }
    ModelTurnAnswer accepted;
    co_return accepted;
  }

  void end_with_error(CompletionError failure) {
    RunError error;
    error.message = std::move(failure.message);
    error.status = failure.status;
    error.key_generation = failure.key_generation;
    emit_last(std::move(error));
  }

  // The model's last message answered without tool calls: the run's reply.
  void end_with_final_response() {
    RunFinalResponse done;
    done.text = std::get<AssistantMessage>(messages_.back()).text();
    done.usage = total_;
    done.new_messages.assign(messages_.begin() + static_cast<std::ptrdiff_t>(prompt_index_), messages_.end());
    emit_last(std::move(done));
  }

  ToolPtr find_tool(const std::string& name) const {
    for (const ToolPtr& tool : spec_.tools) {
      if (tool->name() == name) return tool;
    }
    return nullptr;
  }

  std::vector<std::string> allowed_names(const std::optional<ToolChoice>& choice) const {
    std::vector<std::string> names;
    for (const ToolPtr& tool : spec_.tools) {
      if (allowed_by_choice(choice, tool->name())) names.push_back(tool->name());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Settles which tool a call runs, or its answer when it cannot run.
  runtime::Task<void> resolve(PendingCall& p, const std::optional<ToolChoice>& choice) {
    std::optional<InvalidToolCall::Reason> reason;
    ToolPtr tool = find_tool(p.dispatch.name);
    if (!tool) {
      reason = InvalidToolCall::Reason::UnknownTool;
    } else if (!allowed_by_choice(choice, p.dispatch.name)) {
      reason = InvalidToolCall::Reason::NotAllowedByToolChoice;
    } else if (p.call.arguments.form() == ToolArguments::Form::TooDeep) {
      reason = InvalidToolCall::Reason::ArgumentsTooDeep;
    } else if (!p.call.arguments.parsed()) {
      reason = InvalidToolCall::Reason::UnparsableArguments;
    }
    if (!reason) {
      p.tool = std::move(tool);
      co_return;
    }
    InvalidToolCall invalid{p.call.id, p.dispatch.name, p.dispatch.arguments, *reason, allowed_names(choice)};
    for (RunHook* hook : observers(HookEventKind::InvalidToolCall)) {
      InvalidToolCallAnswer answer = co_await hook->on_invalid_tool_call(ctx_, invalid);
      if (answer.kind == InvalidToolCallAnswer::Kind::Answer) {
        p.output = ToolOutput::text(std::move(answer.text));
        co_return;
      }
      if (answer.kind == InvalidToolCallAnswer::Kind::RunAs) {
        ToolPtr other = find_tool(answer.text);
        if (other && allowed_by_choice(choice, answer.text) && p.call.arguments.parsed()) {
          p.dispatch.name = std::move(answer.text);
          p.tool = std::move(other);
          co_return;
        }
      }
    }
    p.output = ToolOutput::error(invalid_call_text(invalid));
  }

  runtime::Task<void> dispatch(PendingCall& p) {
    p.dispatched = true;
    for (RunHook* hook : observers(HookEventKind::ToolCall)) {
      ToolCallAnswer answer = co_await hook->on_tool_call(ctx_, p.dispatch);
      if (answer.kind == ToolCallAnswer::Kind::RewriteArguments) {
        p.dispatch.arguments = SharedText(std::move(answer.text));
        // The hooks after this one and the tool read the text: a rewrite
        // holds to the bound the model's own text was held to.
        if (json_nesting_depth(p.dispatch.arguments) > kMaxArgumentNesting) {
          p.output = ToolOutput::error(nesting_refusal_for(p.dispatch.name));
          co_return;
        }
      } else if (answer.kind == ToolCallAnswer::Kind::Skip) {
        p.output = ToolOutput::text(std::move(answer.text));
        co_return;
      }
    }
  }

  bool runs_in_parallel(const PendingCall& p) const { return p.output || p.tool->parallel_safe(); }

  runtime::Task<void> run_tools(std::vector<ToolCallPart> calls, std::optional<ToolChoice> choice) {
    std::vector<PendingCall> pending;
    pending.reserve(calls.size());
    for (ToolCallPart& call : calls) {
      PendingCall p;
      p.dispatch = ToolCallDispatch{call.id, call.name, call.arguments_text()};
      p.call = std::move(call);
      pending.push_back(std::move(p));
    }
    // Hooks see the calls one at a time, in call order, before any runs.
    for (PendingCall& p : pending) {
      co_await resolve(p, choice);
      if (!p.output) co_await dispatch(p);
      ToolCallPart as_run = p.dispatch.arguments == p.call.arguments_text()
                                ? p.call
                                : make_tool_call(p.call.id, p.dispatch.name, p.dispatch.arguments);
      as_run.name = p.dispatch.name;
      RunItem notice = RunToolCallNotice{std::move(as_run)};
      co_await emit(std::move(notice));
    }

    UserMessage results;
    const runtime::Executor ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < pending.size();) {
      std::size_t end = i + 1;
      if (runs_in_parallel(pending[i])) {
        while (end < pending.size() && runs_in_parallel(pending[end])) ++end;
        std::vector<runtime::JoinHandle<ToolOutput>> running(end - i);
        struct AbortOnExit {
          std::vector<runtime::JoinHandle<ToolOutput>>& handles;
          ~AbortOnExit() {
            for (auto& h : handles) h.abort();
          }
        } guard{running};
        for (std::size_t k = i; k < end; ++k) {
          PendingCall& p = pending[k];
          if (p.output) continue;
          ToolCallContext context{p.call.id};
          running[k - i] = runtime::spawn(ex, call_tool(p.tool, p.dispatch.arguments, std::move(context)));
        }
        for (std::size_t k = i; k < end; ++k) {
          PendingCall& p = pending[k];
          if (p.output) continue;
          runtime::JoinResult<ToolOutput> joined = co_await running[k - i].join();
          p.output = joined.ok() && joined.value
                         ? std::move(*joined.value)
                         : ToolOutput::error("tool " + p.tool->name() + " failed: " + joined.error);
        }
      } else {
        PendingCall& p = pending[i];
        ToolCallContext context{p.call.id};
        p.output = co_await call_tool(p.tool, p.dispatch.arguments, std::move(context));
      }
      for (std::size_t k = i; k < end; ++k) co_await finish_call(pending[k], results);
      i = end;
    }
    messages_.push_back(std::move(results));
  }

  runtime::Task<void> finish_call(PendingCall& p, UserMessage& results) {
    ToolOutput& output = *p.output;
    if (p.dispatched) {
      for (RunHook* hook : observers(HookEventKind::ToolCall)) {
        ToolCallOutcome outcome{p.dispatch, output};
        ToolOutcomeAnswer answer = co_await hook->on_tool_outcome(ctx_, outcome);
        if (answer) output.content = std::move(*answer);
      }
    }
    // Only a tool that pauses or denies may speak in markers.
    if (output.result_class == ToolResultClass::Normal) escape_in_band_markers(output);
    results.content.push_back(ToolResultPart{p.call.id, output.content});
    RunItem item = RunToolResult{p.call.id, std::move(output)};
    co_await emit(std::move(item));
  }

  AgentRun::Channel& ch_;
  AgentSpec spec_;
  std::vector<Message> messages_;
  std::size_t prompt_index_ = 0;
  std::vector<ToolDefinition> definitions_;
  std::array<std::vector<RunHook*>, 10> observers_;
  Scratchpad scratchpad_;
  RunContext ctx_{scratchpad_};
  Usage total_;
};

runtime::Task<void> drive(std::shared_ptr<AgentRun::Channel> ch) {
  try {
    RunDriver driver(*ch);
    co_await driver.run();
  } catch (...) {
    ch->ended = true;
    ch->item_ready.notify_one();
    throw;
  }
  ch->ended = true;
  ch->item_ready.notify_one();
}

}  // namespace

std::string turn_limit_message(uint64_t limit) {
  return "the run reached its limit of " + std::to_string(limit) + " model turns";
}

AgentRun::AgentRun(AgentSpec spec, Message prompt, std::vector<Message> history)
    : channel_(std::make_shared<Channel>()) {
  channel_->spec = std::move(spec);
  channel_->prompt = std::move(prompt);
  channel_->history = std::move(history);
}

AgentRun::~AgentRun() {
  if (channel_->task.valid()) channel_->task.abort();
}

void AgentRun::start(const runtime::Executor& ex) {
  channel_->started = true;
  channel_->task = runtime::spawn(ex, drive(channel_));
}

bool AgentRun::poll(const runtime::Executor& ex) {
  if (!channel_->started) start(ex);
  if (channel_->owes_ack) {
    channel_->owes_ack = false;
    channel_->want_more.notify_one();
  }
  return channel_->slot || channel_->ended;
}

runtime::Task<void> AgentRun::ready() {
  if (poll(co_await asio::this_coro::executor)) co_return;
  std::shared_ptr<Channel> ch = channel_;
  while (!ch->slot && !ch->ended) co_await ch->item_ready.wait();
}

std::optional<RunItem> AgentRun::take() {
  if (!channel_->slot) return std::nullopt;
  std::optional<RunItem> item = std::move(channel_->slot);
  channel_->slot.reset();
  channel_->owes_ack = true;
  return item;
}

runtime::Task<std::optional<RunItem>> AgentRun::next() {
  co_await ready();
  co_return take();
}

}  // namespace llm
