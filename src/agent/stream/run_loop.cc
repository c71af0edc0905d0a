// The run task's body: drives the agent loop item by item, reports each item
// to the consumer as a RunEvent and publishes the matching records, and
// ends the run finished, failed or paused with its one closing event.

#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent/resume/markers.h"
#include "agent/stream/classify.h"
#include "agent/stream/publisher.h"
#include "agent/stream/records.h"
#include "agent/stream/run_task.h"
#include "agent/tool_media/store.h"
#include "agent/tools/frame/tool_traits.h"
#include "base/error.h"
#include "base/utf8.h"
#include "config/env.h"
#include "config/llm_key.h"
#include "error_public/error_public.h"
#include "llm/agent_run.h"
#include "runtime/blocking.h"
#include "runtime/timer.h"
#include "telemetry/log.h"
#include "tracker/tracker_trace.h"
#include "tracker/tracker_transaction.h"

namespace agent::stream {
namespace {

const telemetry::Logger log{"agent::stream"};

// Sent by panic_watcher() when the run task itself fails; the two texts after it are sent by the
// run through fail().
constexpr std::string_view kCrashText = "The agent stopped on an internal error";
constexpr std::string_view kEmptyResponseText = "The model returned an empty response. Please retry.";
constexpr std::string_view kNoFinalResponseText = "Stream ended without final response";
// Added on top of the configured tool wait, so the stream is given up a minute after that wait
// would have run out.
constexpr base::Nanos kToolBudgetExtra = std::chrono::seconds(60);
constexpr int kReadyPolls = 3;
// A result (or a call's arguments) this long leaves the heap holding what
// its road (the answer's body, its parse, the transport's buffers) freed,
// often in the arenas of other threads: it goes back to the system at once
// rather than staying resident for the rest of the process.
constexpr std::size_t kTrimAfterResultBytes = 1u << 20;

// Lives in the frame of run_loop() while RunLoop holds only a reference to it. run() moves agent,
// prompt and history out at the start; the ids, publish and options are read until the end.
// spawn_stream() fills the fields by position, so a new or moved field must be matched there.
struct RunArgs {
  llm::AgentSpec agent;
  llm::Message prompt;
  std::vector<llm::Message> history;
  std::string session_id;
  std::string message_id;
  std::string in_reply_to;
  std::optional<ParentLink> parent;
  PublishFn publish;
  StreamOptions options;
  // The run's tool-media files; purged when the run task ends.
  tool_media::store::Tracker media;
};

// What is remembered of a call between its announcement and its result, keyed by the call id.
struct InFlight {
  std::string name;
  std::string arguments_preview;
  base::SteadyTime started;
  bool long_arguments = false;  // their road (the streamed text, its parse) freed as much
};

// Rounds down: 1,999,999 ns gives 1. A negative span gives 0, since casting it to unsigned would
// turn it into a huge number.
uint64_t whole_millis(base::Nanos d) {
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A call is internal when its tool declares a prefix and the "name" argument starts with it:
// load_skill with "__internal_guide" is, with "pdf" is not. Arguments that are no object, or have
// no string "name", make it an ordinary call, which is reported.
bool is_internal_call(const llm::ToolCallPart& call) {
  const std::string_view prefix = tools::traits_of(call.name).internal_prefix;
  if (prefix.empty()) return false;
  const base::Json arguments = call.arguments.value();
  if (!arguments.is_object()) return false;
  auto name = arguments.find("name");
  return name != arguments.end() && name->is_string() && name->get<std::string>().starts_with(prefix);
}

// The name is trimmed first, so padding that the model put around it does not make a hidden tool
// visible.
bool is_hidden_call(std::string_view name) { return tools::traits_of(base::trim(name)).hidden; }

// Feeds two outputs from one stream of items: events for the consumer, and records for the
// publisher. Text and reasoning are batched in delta_ on the record side only, so a batch has to
// be flushed before a later record goes out.
class RunLoop {
 public:
  RunLoop(RunArgs& args, runtime::Sender<RunEvent>& events)
      : args_(args),
        events_(events),
        clock_(args.options.clock ? args.options.clock : &base::SystemClock::get()),
        delta_(clock_) {}

  runtime::Task<void> run() {
    const runtime::Executor ex = co_await asio::this_coro::executor;
    // Held in an optional so that it can be moved out at the end and its place emptied before the
    // wait for its last records.
    std::optional<Publisher> publisher =
        setup_publisher(ex, args_.publish, args_.session_id, args_.message_id, args_.parent);
    // Points into this frame. It is good until the publisher is moved away at the end of run(), so
    // nothing may publish after that.
    publisher_ = &*publisher;
    co_await publish(agent_start_record(args_.session_id, args_.message_id, args_.in_reply_to));

    // Copied before the next line moves the history into the agent run; final() builds the
    // transcript from this copy.
    history_snapshot_ = args_.history;
    llm::AgentRun stream(std::move(args_.agent), std::move(args_.prompt), std::move(args_.history));
    log.debug("agent stream opened");

    for (;;) {
      // Whether tools are in flight is looked at anew for each item, so the longer budget applies
      // just while a call is unanswered.
      std::optional<llm::RunItem> item = co_await next_stream_item(stream, !in_flight_.empty());
      // A stream that ended early and one that stayed silent too long both arrive here as nothing,
      // and both end with the same sentence.
      if (!item) {
        log.warn("agent stream ended without final response");
        co_await fail(std::string(kNoFinalResponseText));
        break;
      }
      if (co_await handle(*item)) break;
    }
    // A paused run ends without a closing record, so text still in the batch would be lost without
    // this flush.
    co_await delta_.flush(publisher_->sender, args_.session_id, args_.message_id, true);
    // From here publisher_ refers to a moved-from object. Finishing comes last, after the flush
    // has handed over the remaining text.
    Publisher done = std::move(*publisher);
    publisher.reset();
    co_await finish_publisher(std::move(done));
  }

  // Whether a result or arguments of 1 MiB or more went through the run:
  // its end frees as much, among live blocks.
  bool held_large() const { return held_large_; }

 private:
  // --- waiting ---

  runtime::Task<void> sleep(base::Nanos d) {
    if (args_.options.sleep) return args_.options.sleep(d);
    return runtime::sleep_for(d);
  }

  // Silence is normal while a tool works, so that case has its own budget. A value in the options
  // wins over the environment. The addition saturates: a huge configured wait stays at the maximum
  // instead of wrapping to a negative one.
  base::Nanos budget(bool tools_in_flight) const {
    if (tools_in_flight) {
      if (args_.options.tool_budget) return *args_.options.tool_budget;
      return base::saturating_add(config::env::tool_call_wait_timeout(), kToolBudgetExtra);
    }
    if (args_.options.idle_budget) return *args_.options.idle_budget;
    return config::env::stream_idle_timeout();
  }

  // The next item, or nothing when the stream ended or stayed silent past
  // the budget. While a batch of text waits, its 50 ms window is kept too.
  runtime::Task<std::optional<llm::RunItem>> next_stream_item(llm::AgentRun& stream, bool tools_in_flight) {
    // An item the run has ready at once needs no timers: an in-process run
    // usually has one after a turn or two of the loop.
    const runtime::Executor ex = co_await asio::this_coro::executor;
    // Each failed poll is followed by a trip through the executor, which lets the run's other
    // coroutines move on before the next try. After three misses the timers are set up.
    for (int i = 0; i < kReadyPolls; ++i) {
      if (stream.poll(ex)) co_return stream.take();
      co_await asio::post(asio::use_awaitable);
    }
    const base::Nanos idle = budget(tools_in_flight);
    const base::SteadyTime start = clock_->now();
    // Asks whether start + idle would overflow, without computing that sum. With idle at the
    // maximum and a start of 5 ns, the limit is the maximum less 5, so the wait counts as
    // unbounded and the subtraction below is skipped.
    const bool unbounded = idle >= base::Nanos::max() - start.time_since_epoch();
    // Cleared once the window has fired, so the rest of this call waits for the item or the budget
    // alone.
    bool delta_timer = true;
    for (;;) {
      const base::SteadyTime now = clock_->now();
      // Measured from the first start, not from this pass, so flushing a batch does not lengthen
      // the budget.
      const base::Nanos left = unbounded ? base::Nanos::max() : (start + idle) - now;
      if (!unbounded && left <= base::Nanos::zero()) break;
      if (delta_timer && !delta_.empty() && delta_.started()) {
        // What is left of the batch's window: started 20 ms ago with a window of 50 ms, it is 30
        // ms. It can be negative when the batch is already older, hence the clamp to zero in the
        // wait.
        const base::Nanos window = (*delta_.started() + kDeltaFlushAge) - now;
        auto won =
            co_await runtime::first_of(stream.ready(), sleep(left), sleep(std::max(window, base::Nanos::zero())));
        // The index follows the argument order: 0 is an item, 1 the budget, 2 the batch window.
        // When the window wins no item has been taken, so the loop simply waits again.
        if (won.index() == 2) {
          delta_timer = false;
          co_await delta_.flush(publisher_->sender, args_.session_id, args_.message_id, false);
          continue;
        }
        if (won.index() == 1) break;
      } else {
        auto won = co_await runtime::first_of(stream.ready(), sleep(left));
        if (won.index() == 1) break;
      }
      // Reached only when the stream itself won the wait; an ended stream gives an empty value
      // here.
      co_return stream.take();
    }
    log.warn("agent stream idle beyond budget — LLM connection stalled, ending run",
             {{"idle_secs", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(idle).count())},
              {"tools_in_flight", tools_in_flight}});
    co_return std::nullopt;
  }

  // --- sending ---

  runtime::Task<void> send(RunEvent event) { co_await events_.send(std::move(event)); }

  // Flushing first keeps the records in the order things happened: "Let me look." is published
  // before the tool call that followed it.
  runtime::Task<void> publish(EventMap record) {
    co_await delta_.flush(publisher_->sender, args_.session_id, args_.message_id, true);
    co_await publisher_->sender.send(std::move(record));
  }

  // The consumer hears of the failure before the closing record is published. The message is
  // copied into the event because the record needs it too.
  runtime::Task<void> fail(std::string message) {
    RunEvent event{run_event::Error{message}};
    co_await send(std::move(event));
    co_await publish(agent_end_failure_record(args_.session_id, args_.message_id, message));
  }

  // --- items; true when the run has ended ---

  runtime::Task<bool> handle(llm::RunItem& item) {
    // The text is appended and batched before it moves into the event; after the move the chunk
    // must not be read.
    if (auto* text = std::get_if<llm::RunTextChunk>(&item)) {
      turn_text_ += text->text;
      co_await delta_.note(publisher_->sender, args_.session_id, args_.message_id, "agent_message", text->text);
      RunEvent event{run_event::Text{std::move(text->text)}};
      co_await send(std::move(event));
    } else if (auto* chunk = std::get_if<llm::RunReasoningChunk>(&item)) {
      // Marks this block as streamed, so that the whole block arriving later under the same index
      // is not reported a second time.
      streamed_reasoning_.insert(chunk->index);
      co_await delta_.note(publisher_->sender, args_.session_id, args_.message_id, "agent_thought", chunk->text);
      RunEvent event{run_event::Reasoning{std::move(chunk->text)}};
      co_await send(std::move(event));
    } else if (auto* block = std::get_if<llm::RunReasoningBlock>(&item)) {
      if (!streamed_reasoning_.contains(block->index)) {
        co_await delta_.note(publisher_->sender, args_.session_id, args_.message_id, "agent_thought", block->text);
        RunEvent event{run_event::Reasoning{std::move(block->text)}};
        co_await send(std::move(event));
      }
    } else if (auto* call = std::get_if<llm::RunToolCall>(&item)) {
      co_await announce(call->call);
    } else if (auto* notice = std::get_if<llm::RunToolCallNotice>(&item)) {
      // A notice may repeat a call that is already known. in_flight_ alone is not enough, since
      // the entry leaves it with the result; answered_ catches a notice that comes after that.
      if (!in_flight_.contains(notice->call.id) && !answered_.contains(notice->call.id))
        co_await announce(notice->call);
    } else if (auto* result = std::get_if<llm::RunToolResult>(&item)) {
      co_return co_await tool_result(*result);
    } else if (auto* finished = std::get_if<llm::RunModelCallFinished>(&item)) {
      // The turn's text is kept one step longer because a rejection arrives only after the model
      // call has finished. The clear puts the moved-from string back into a known empty state for
      // the next turn.
      last_turn_text_ = std::move(turn_text_);
      turn_text_.clear();
      // Zero is taken as no figure given: after 100 and then 0, the last prompt size stays 100.
      if (finished->usage.input_tokens != 0) last_prompt_tokens_ = finished->usage.input_tokens;
    } else if (auto* retried = std::get_if<llm::RunTurnRetried>(&item)) {
      log.debug("model turn rejected by a hook, retrying", {{"turn", retried->turn}});
      // Taken out rather than copied, so the same text cannot be published for a second rejection.
      // A blank text earns no record; any other is published untrimmed.
      std::string rejected = std::move(last_turn_text_);
      last_turn_text_.clear();
      if (!base::trim(rejected).empty()) {
        co_await publish(turn_retried_record(args_.session_id, args_.message_id, rejected));
      }
    } else if (auto* final_response = std::get_if<llm::RunFinalResponse>(&item)) {
      co_await final(*final_response);
      // True also when final() found an empty response and failed the run: either way the closing
      // event is out.
      co_return true;
    } else if (auto* error = std::get_if<llm::RunError>(&item)) {
      co_await stream_error(*error);
      co_return true;
    }
    co_return false;
  }

  // Registers the call first, then reports as much as its kind allows: an internal call gives
  // neither event nor record, a hidden one gives only the event, any other gives both.
  runtime::Task<void> announce(const llm::ToolCallPart& call) {
    // Done here as well as in publish(), because internal and hidden calls return before a record
    // is published, and the text ahead of them should still go out now.
    co_await delta_.flush(publisher_->sender, args_.session_id, args_.message_id, true);
    log.debug("assistant requested tool call", {{"tool_name", call.name}, {"tool_call_id", call.id}});
    const auto& arguments = call.arguments_text();
    // The records carry this cut copy of the raw argument text, while the event below shares the
    // full parsed JSON.
    std::string preview = cut_event_text(arguments);
    const bool long_arguments = arguments.size() >= kTrimAfterResultBytes;
    // The span is optional; without one the call is still announced, and tool_result() finds
    // nothing to finish.
    if (std::optional<tracker::TrackerSpan> span = tracker::child_span("gen_ai.execute_tool", call.name)) {
      span->set_data("gen_ai.tool.name", call.name);
      spans_.insert_or_assign(call.id, std::move(*span));
    }
    // Entered before the internal check, so that an internal call also earns the longer budget
    // while it runs.
    in_flight_.insert_or_assign(call.id, InFlight{call.name, preview, clock_->now(), long_arguments});
    if (is_internal_call(call)) {
      internal_.insert(call.id);
      co_return;
    }
    RunEvent event{run_event::ToolCall{call.id, call.name, call.arguments.value_text()}};
    co_await send(std::move(event));
    if (is_hidden_call(call.name)) {
      hidden_.insert(call.id);
      co_return;
    }
    co_await publish(tool_call_running_record(args_.session_id, args_.message_id, call.id, call.name, preview));
  }

  // True when the result paused the run.
  runtime::Task<bool> tool_result(llm::RunToolResult& result) {
    const std::string id = result.call_id;
    answered_.insert(id);
    // Declared outside the block because it is used to the end of the method, while the media
    // binding ends with the block, before the first co_await.
    std::string text;
    {
      // Sanitising may store inline images: they belong to this run.
      const tool_media::store::TrackerBinding bind(args_.media);
      // The item is the loop's own: its text moves (the history keeps its copy).
      text = collect_tool_result_text(std::move(result.output));
    }
    const ToolResultClass cls = classify_tool_result(result.output);
    if (auto span = spans_.find(id); span != spans_.end()) {
      span->second.set_status(cls == ToolResultClass::Denied ? "permission_denied" : "ok");
      span->second.finish();
      spans_.erase(span);
    }

    // Ends the run with no record for the call and no closing record. The event goes out for
    // internal calls too, and the tool name is empty when the call was never announced.
    if (cls == ToolResultClass::Paused) {
      internal_.erase(id);
      auto entry = in_flight_.find(id);
      const std::string tool_name = entry == in_flight_.end() ? std::string() : entry->second.name;
      RunEvent event{run_event::Paused{tool_name, id, resume::extract_paused_tool_call_id(text)}};
      co_await send(std::move(event));
      co_return true;
    }

    std::string output = std::move(text);
    if (cls == ToolResultClass::Denied) {
      // A denial marker followed by ":  outside the project  " becomes "outside the project". The
      // run goes on with the denial as an ordinary result.
      output = normalize_denied_tool_output(output);
      // Sizes only: a denial text is tool output.
      log.warn("tool call denied; continuing agent turn with denial as tool result",
               {{"tool_call_id", id}, {"output_len", static_cast<uint64_t>(output.size())}});
    }
    // erase() returns how many entries it removed, so one step both answers the question and
    // cleans up.
    const bool was_internal = internal_.erase(id) > 0;
    const bool was_hidden = hidden_.erase(id) > 0;
    // Stands in for a result whose call was never announced: no name, no arguments and a duration
    // counted from now.
    InFlight entry{"", "", clock_->now()};
    if (auto it = in_flight_.find(id); it != in_flight_.end()) {
      entry = std::move(it->second);
      in_flight_.erase(it);
    }
    // Only after the entry has left in_flight_, or the run would keep the longer tool budget after
    // this call.
    if (was_internal) co_return false;

    if (output.size() >= kTrimAfterResultBytes || entry.long_arguments) {
      runtime::trim_heap_soon();
      held_large_ = true;
    }
    // Cut before the text moves into the event.
    const std::string content = was_hidden ? std::string() : cut_event_text(output);
    RunEvent event{run_event::ToolResult{id, std::move(output)}};
    co_await send(std::move(event));
    if (was_hidden) co_return false;

    if (cls == ToolResultClass::Normal) log.debug("tool result emitted back to run loop", {{"tool_call_id", id}});
    // Counted from the announcement, and read after the event was sent, so time spent waiting for
    // room in a full queue is included.
    const uint64_t duration_ms = whole_millis(clock_->now() - entry.started);
    co_await publish(tool_call_ended_record(args_.session_id, args_.message_id, id, entry.name, entry.arguments_preview,
                                            content, cls == ToolResultClass::Denied ? "denied" : "completed",
                                            duration_ms));
    co_return false;
  }

  runtime::Task<void> final(llm::RunFinalResponse& response) {
    // Only a text of length zero fails; a single space counts as an answer.
    if (response.text.empty()) {
      log.warn("final response still empty after retries, giving up");
      co_await fail(std::string(kEmptyResponseText));
      co_return;
    }
    const llm::Usage& usage = response.usage;
    log.info("agent stream produced final response", {{"session_id", args_.session_id},
                                                      {"response_len", static_cast<uint64_t>(response.text.size())},
                                                      {"input_tokens", usage.input_tokens},
                                                      {"output_tokens", usage.output_tokens}});
    run_event::Done done;
    // The snapshot is moved, not copied, which works because this happens once per run. Two
    // history messages and four new ones give a transcript of six.
    std::vector<llm::Message>& transcript = done.transcript.emplace(std::move(history_snapshot_));
    for (llm::Message& m : response.new_messages) transcript.push_back(std::move(m));
    // Copied, since the closing record below still needs the text.
    done.final_text = response.text;
    done.usage = usage;
    done.last_prompt_tokens = last_prompt_tokens_;
    if (held_large_) done.trim_heap = runtime::trim_heap_when_dropped();
    RunEvent event{std::move(done)};
    co_await send(std::move(event));
    co_await publish(agent_end_success_record(args_.session_id, args_.message_id, response.text, usage.input_tokens,
                                              usage.output_tokens));
  }

  // The raw error text and its key generation go to the key state first; the consumer and the
  // record get only the classified sentence.
  runtime::Task<void> stream_error(const llm::RunError& error) {
    log.warn("agent stream returned error", {{"error", error.message}});
    if (args_.options.report_rejection) {
      args_.options.report_rejection(error.message, error.key_generation);
    } else {
      config::llm_key::report_rejection(error.message, error.key_generation);
    }
    co_await fail(error_public::classify(error_public::PublicErrorKind::Model, error.message, false));
  }

  RunArgs& args_;
  runtime::Sender<RunEvent>& events_;
  // Must stay declared before delta_, which the constructor builds from it; members are
  // initialised in declaration order.
  const base::Clock* clock_;
  TextDelta delta_;
  Publisher* publisher_ = nullptr;
  std::vector<llm::Message> history_snapshot_;
  // Besides holding the open calls, its being empty or not selects the silence budget.
  std::unordered_map<std::string, InFlight> in_flight_;
  std::unordered_map<std::string, tracker::TrackerSpan> spans_;
  std::unordered_set<std::string> internal_;
  std::unordered_set<std::string> hidden_;
  std::unordered_set<std::string> answered_;
  std::unordered_set<uint32_t> streamed_reasoning_;
  std::string turn_text_;
  std::string last_turn_text_;
  uint64_t last_prompt_tokens_ = 0;
  bool held_large_ = false;  // a result or arguments of 1 MiB or more went through
};

// Both parameters are taken by value so that they live in this coroutine's frame, for as long as
// the references inside RunLoop. References here would dangle once spawn_stream() has returned.
runtime::Task<void> run_loop(RunArgs args, runtime::Sender<RunEvent> events) {
  RunLoop loop(args, events);
  co_await loop.run();
  if (loop.held_large()) runtime::trim_heap_soon();
}

// Turns an exception that escaped the run into one Error event. It has a sender of its own, so the
// queue is still open when the run's sender is already gone. An aborted run gives no event.
runtime::Task<void> panic_watcher(runtime::JoinHandle<void> run, runtime::Sender<RunEvent> events) {
  runtime::JoinResult<void> ended = co_await run.join();
  if (ended.failed()) {
    log.error("agent task panicked", {{"error", ended.error}});
    RunEvent event{run_event::Error{std::string(kCrashText)}};
    co_await events.send(std::move(event));
  }
}

}  // namespace

namespace {

// The client is a by-value parameter, so each publication keeps its own copy in its frame until
// the request is done.
runtime::Task<base::Result<void>> publish_event(manager::client::WorkspaceManagerClient client, std::string bytes) {
  proto::PublishAgentEventRequest request;
  request.set_event(std::move(bytes));
  CO_TRY(co_await client.publish_agent_event(std::move(request)));
  co_return base::Result<void>{};
}

}  // namespace

PublishFn publish_through(manager::client::WorkspaceManagerClient client) {
  return [client = std::move(client)](std::string event) { return publish_event(client, std::move(event)); };
}

AgentStream spawn_stream(const runtime::Executor& ex, llm::AgentSpec agent, llm::Message prompt,
                         std::vector<llm::Message> history, std::string session_id, std::string message_id,
                         std::string in_reply_to, std::optional<ParentLink> parent,
                         manager::client::WorkspaceManagerClient client, StreamOptions options) {
  return spawn_stream(ex, std::move(agent), std::move(prompt), std::move(history), std::move(session_id),
                      std::move(message_id), std::move(in_reply_to), std::move(parent),
                      publish_through(std::move(client)), std::move(options));
}

AgentStream spawn_stream(const runtime::Executor& ex, llm::AgentSpec agent, llm::Message prompt,
                         std::vector<llm::Message> history, std::string session_id, std::string message_id,
                         std::string in_reply_to, std::optional<ParentLink> parent, PublishFn publish,
                         StreamOptions options) {
  // The queue is bounded, so a slow consumer makes the run wait in send() instead of letting
  // events pile up.
  auto [sender, receiver] = runtime::make_bounded_queue<RunEvent>(kRunEventCapacity);
  log.debug("spawning streaming agent task",
            {{"history_len", static_cast<uint64_t>(history.size())}, {"is_subagent", parent.has_value()}});
  // The run reports to the caller's tracker transaction.
  const runtime::Executor bound = tracker::bind_context(ex, tracker::TrackerContext::current());
  RunArgs args{std::move(agent),      std::move(prompt),
               std::move(history),    std::move(session_id),
               std::move(message_id), std::move(in_reply_to),
               std::move(parent),     std::move(publish),
               std::move(options),    tool_media::store::new_tracker()};
  // The copies of the sender and the media tracker are taken before the originals move into the
  // run task below.
  runtime::Sender<RunEvent> watcher_sender = sender;
  tool_media::store::Tracker media = args.media;
  // Every step of the run task stores its tools' media into the run's set.
  const runtime::Executor tracked = tool_media::store::bind_tracker(bound, media);
  runtime::JoinHandle<void> run = runtime::spawn(
      tracked, tool_media::store::scope_tool_media(std::move(media), run_loop(std::move(args), std::move(sender))));
  // Taken before the join handle moves into the watcher, which alone waits for the run to end.
  runtime::AbortHandle abort = run.abort_handle();
  runtime::spawn(bound, panic_watcher(std::move(run), std::move(watcher_sender)));
  return AgentStream{std::move(receiver), std::move(abort)};
}

}  // namespace agent::stream
