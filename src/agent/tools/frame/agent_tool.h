// AgentTool: the interface of one tool type, and TypedTool, the base a tool
// with its own argument record derives from. A record with a field table
// (fields.h) gives the tool both its reader and its schema.
//
// A tool names itself, describes itself, gives the JSON schema of its
// arguments and says whether its calls may run beside other shared calls of
// its agent (parallel_safe: the gate lock taken shared, else exclusive). The
// gate (gate.h) reads the arguments first, then runs the call under its lock.
// Tools live on the loop; call() runs there and offloads heavy work to the
// blocking pool.
#pragma once

#include <any>
#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "agent/tools/frame/args.h"
#include "agent/tools/frame/fields.h"
#include "agent/tools/frame/tool_error.h"
#include "base/json.h"
#include "llm/tool.h"
#include "runtime/task.h"

namespace agent::tools {

// The result text of a call, or its error. Must be used, as base::Result
// must: a call whose result is dropped does not compile.
class [[nodiscard]] ToolResult : public std::expected<std::string, ToolError> {
  using Expected = std::expected<std::string, ToolError>;

 public:
  using Expected::Expected;
  ToolResult() = default;
  ToolResult(const Expected& e) : Expected(e) {}
  ToolResult(Expected&& e) : Expected(std::move(e)) {}
};

class AgentTool {
 public:
  virtual ~AgentTool() = default;

  virtual std::string_view name() const = 0;
  virtual std::string_view description() const = 0;
  virtual bool parallel_safe() const = 0;
  // {"type": "object", "properties": {...}, "required": [...]}
  virtual base::Json parameters() const = 0;
  // The same schema with its text, as the tool's definition takes it. A
  // schema that is the same for every instance is made once per process.
  virtual llm::SharedSchema shared_schema() const { return llm::make_schema(parameters()); }

  // Reads the model's arguments into the tool's record, held opaquely for
  // call_record, or gives the reader's message.
  virtual std::expected<std::any, std::string> read_record(const base::Json& arguments) const = 0;
  // The same from a value the reader may take apart (the gate's own parse of
  // the text), so large texts move into the record instead of being copied.
  virtual std::expected<std::any, std::string> read_record_consuming(base::Json&& arguments) const {
    return read_record(arguments);
  }
  // Runs one call with a record read_record produced.
  virtual runtime::Task<ToolResult> call_record(std::any record, llm::ToolCallContext context) = 0;
};

// A record whose `static const Fields<Args>& fields()` is its field table.
template <class Args>
concept WithFieldTable = requires {
  { Args::fields() } -> std::same_as<const Fields<Args>&>;
};

namespace detail {
// A record without a field table leaves parameters() to its tool.
template <class Args>
class SchemaOf : public AgentTool {};
template <WithFieldTable Args>
class SchemaOf<Args> : public AgentTool {
 public:
  base::Json parameters() const final { return shared_schema()->value; }
  // The table's schema, made once per process. A tool whose schema carries
  // run values (a limit, a choice of actions) overrides this, starting from
  // Args::fields().schema() and setting them.
  llm::SharedSchema shared_schema() const override {
    static const llm::SharedSchema schema = llm::make_schema(Args::fields().schema());
    return schema;
  }
};
}  // namespace detail

// `Args` has a field table, or provides `static Args read(ArgReader&)`; the
// reader keeps the first failure, so read() may go on after one and return
// anything.
template <class Args>
class TypedTool : public detail::SchemaOf<Args> {
 public:
  virtual runtime::Task<ToolResult> call(Args args, llm::ToolCallContext context) = 0;

  std::expected<std::any, std::string> read_record(const base::Json& arguments) const final {
    if constexpr (WithFieldTable<Args>) {
      auto args = Args::fields().read_json(arguments);
      if (!args) return std::unexpected(std::move(args.error()));
      return std::any(std::move(*args));
    } else {
      ArgReader reader(arguments);
      Args args = Args::read(reader);
      if (reader.error()) return std::unexpected(*reader.error());
      return std::any(std::move(args));
    }
  }

  std::expected<std::any, std::string> read_record_consuming(base::Json&& arguments) const final {
    if constexpr (WithFieldTable<Args>) {
      auto args = Args::fields().read_json(std::move(arguments));
      if (!args) return std::unexpected(std::move(args.error()));
      return std::any(std::move(*args));
    } else {
      return read_record(arguments);
    }
  }

  runtime::Task<ToolResult> call_record(std::any record, llm::ToolCallContext context) final {
    return call(std::any_cast<Args>(std::move(record)), std::move(context));
  }
};

}  // namespace agent::tools
