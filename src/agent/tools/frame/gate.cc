/*
 * Puts tools behind their agent's shared pause gate, so that a pausing call stops the ones queued
 * after it. gated() picks the road: a DynamicToolEntry is unwrapped into a DynamicGated, and other
 * tools are wrapped in Gated. Gated turns arguments into a record before it asks for the lock, so
 * unreadable ones get a parse error even on a paused gate; DynamicGated parses only after the lock
 * and the pause check. On both roads the flag is read after the lock is granted and set before it
 * is released.
 */
#include "agent/tools/frame/gate.h"

#include <utility>

#include "base/json_duplicates.h"
#include "base/utf8.h"

namespace agent::tools {
namespace {

class DynamicGated final : public llm::Tool {
 public:
  DynamicGated(DynamicTool tool, ToolGate gate) : tool_(std::move(tool)), gate_(std::move(gate)) {}

  const llm::ToolDefinition& definition() const override { return tool_.definition; }
  bool parallel_safe() const override { return false; }

  runtime::Task<llm::ToolOutput> call(std::string arguments, llm::ToolCallContext context) override {
    return call_shared(llm::SharedText(std::move(arguments)), std::move(context));
  }

  runtime::Task<llm::ToolOutput> call_shared(llm::SharedText arguments, llm::ToolCallContext context) override {
    // Text nested too deep is never handed on, not even as a string: the
    // handler would parse it.
    if (llm::json_nesting_depth(arguments) > llm::kMaxArgumentNesting) {
      co_return llm::ToolOutput::error("failed to parse tool arguments: " + std::string(llm::kNestingRefusal));
    }
    // The guard stays in the coroutine frame until the return, so the handler runs wholly under
    // it. Testing the flag before this wait would miss a pause set by the call that held the lock.
    auto guard = co_await gate_.lock().write();
    if (gate_.paused()) co_return llm::ToolOutput::error(std::string(kGateRefusal));
    // The handler reads its own fields; text that is not JSON reaches it as
    // the string it is. A key given twice is refused, not read as its last
    // value.
    base::Json value;
    if (auto parsed = base::parse_strict_naming_duplicates(arguments)) {
      value = std::move(*parsed);
    } else if (base::parse_lenient(arguments)) {
      // Failing the strict parse but passing the lenient one marks text such as {"a":1,"a":2}, and
      // the strict parser's message is what goes back. Plain text such as hello fails both and
      // becomes a JSON string below.
      co_return llm::ToolOutput::error("failed to parse tool arguments: " + parsed.error().to_string());
    } else {
      value = arguments.str();
    }
    auto running = tool_.handler(std::move(value), std::move(context));
    llm::ToolOutput out = co_await std::move(running);
    // Runs with the guard still held. An output of class Paused that is not also marked as an
    // error leaves the flag alone.
    if (out.is_error) gate_.note(out);
    co_return out;
  }

 private:
  DynamicTool tool_;
  ToolGate gate_;
};

}  // namespace

ToolGate::ToolGate()
    : lock_(std::make_shared<runtime::AsyncRwLock>()), paused_(std::make_shared<std::atomic<bool>>(false)) {}

void ToolGate::note(const ToolError& error) const {
  if (error.pauses()) paused_->store(true, std::memory_order_seq_cst);
}

void ToolGate::note(const llm::ToolOutput& output) const {
  if (output.result_class == llm::ToolResultClass::Paused) paused_->store(true, std::memory_order_seq_cst);
}

// The tool gets its own copy of the gate, which keeps the lock and flag alive even if this object
// goes first.
llm::ToolPtr ToolGate::register_dynamic(DynamicTool tool) const {
  return std::make_shared<DynamicGated>(std::move(tool), *this);
}

// The definition is read through tool_, not the parameter, which has been moved from by then. This
// relies on tool_ being declared before definition_ in the class, and on a non-null tool.
Gated::Gated(std::shared_ptr<AgentTool> tool, ToolGate gate)
    : tool_(std::move(tool)),
      gate_(std::move(gate)),
      definition_(std::string(tool_->name()), std::string(tool_->description()), tool_->shared_schema()) {}

runtime::Task<llm::ToolOutput> Gated::call(std::string arguments, llm::ToolCallContext context) {
  return call_shared(llm::SharedText(std::move(arguments)), std::move(context));
}

runtime::Task<llm::ToolOutput> Gated::call_shared(llm::SharedText arguments, llm::ToolCallContext context) {
  // The parsed tree lives only while the record is read.
  auto record = [&]() -> std::expected<std::any, std::string> {
    auto parsed = read_argument_text(arguments);
    if (parsed) {
      auto read = tool_->read_record_consuming(std::move(*parsed));
      // A "null" text is first offered to the tool as it is; only if the tool refuses it does
      // control fall through to the read of an empty object. For other text the tool's own error
      // is returned.
      if (read || base::trim(arguments) != "null") return read;
    } else if (base::trim(arguments) != "null") {
      return std::unexpected(parsed.error().to_string());
    }
    return tool_->read_record(base::Json::object());
  }();
  // The record holds what the tool needs; the text is not kept for the call.
  arguments = llm::SharedText();
  if (!record) co_return llm::ToolOutput::error("failed to parse tool arguments: " + record.error());
  auto running = call_record(std::move(*record), std::move(context));
  co_return co_await std::move(running);
}

runtime::Task<llm::ToolOutput> Gated::call_record(std::any record, llm::ToolCallContext context) {
  // Two optionals because the guard types differ, and declared out here because a guard local to
  // either branch would free the lock at its brace, before the tool ran.
  std::optional<runtime::AsyncRwLock::ReadGuard> shared;
  std::optional<runtime::AsyncRwLock::WriteGuard> exclusive;
  if (tool_->parallel_safe()) {
    shared.emplace(co_await gate_.lock().read());
  } else {
    exclusive.emplace(co_await gate_.lock().write());
  }
  // Parallel-safe calls that share the lock and are already past this check run to their end even
  // if one of them pauses meanwhile.
  if (gate_.paused()) co_return llm::ToolOutput::error(std::string(kGateRefusal));
  auto running = tool_->call_record(std::move(record), std::move(context));
  ToolResult result = co_await std::move(running);
  if (result) co_return llm::ToolOutput::text(std::move(*result));
  // Noted while the lock is still held, so a call queued behind this one
  // already sees the flag.
  gate_.note(result.error());
  co_return result.error().into_framework_error();
}

std::expected<std::any, std::string> DynamicToolEntry::read_record(const base::Json&) const {
  return std::unexpected("the " + tool_.definition.name() + " tool reads its arguments behind its gate");
}

runtime::Task<ToolResult> DynamicToolEntry::call_record(std::any, llm::ToolCallContext) {
  co_return std::unexpected(ToolError::internal("the " + tool_.definition.name() + " tool runs only behind its gate"));
}

llm::ToolPtr gated(std::shared_ptr<AgentTool> tool, const ToolGate& gate) {
  // Without this case the entry would be wrapped in Gated and its calls would end in the refusals
  // above. The dynamic tool is copied out, so the entry in the list stays usable.
  if (auto* entry = dynamic_cast<const DynamicToolEntry*>(tool.get())) return gate.register_dynamic(entry->tool());
  return std::make_shared<Gated>(std::move(tool), gate);
}

}  // namespace agent::tools
