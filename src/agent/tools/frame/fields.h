// Fields<Args>: the field table of one tool's argument record. Each row names
// a key, its description and the member it fills; the member's type gives the
// JSON type and whether the key is required. The same rows read the model's
// arguments (in row order, so the first failure reported is the first row's)
// and write the schema the model is shown, so the two cannot drift apart.
// Built once per tool (a function-local static), read-only afterwards: safe
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tools/frame/args.h"
#include "base/json.h"

namespace agent::tools {

// Lists an optional key as required in the schema. For a key the model must
// send but whose absence the call answers with its own correction text
// rather than the reader's "missing field".
struct ListedRequired {};
inline constexpr ListedRequired kListedRequired{};

template <class Args>
class Fields {
 public:
  // A required text.
  Fields& field(std::string_view key, std::string Args::*member, std::string_view description) {
    return row(key, "string", description, true,
               [key = std::string(key), member](ArgReader& r, Args& a) { a.*member = r.required_string(key); });
  }
  // An optional text: absent or null leaves it empty.
  Fields& field(std::string_view key, std::optional<std::string> Args::*member, std::string_view description) {
    return optional_text(key, member, description, false);
  }
  Fields& field(std::string_view key, std::optional<std::string> Args::*member, std::string_view description,
                ListedRequired) {
    return optional_text(key, member, description, true);
  }
  // An optional unsigned integer; a negative or fractional number is refused.
  Fields& field(std::string_view key, std::optional<uint64_t> Args::*member, std::string_view description) {
    return row(key, "integer", description, false,
               [key = std::string(key), member](ArgReader& r, Args& a) { a.*member = r.optional_uint(key); });
  }
  // An optional boolean; absent or null is false.
  Fields& field(std::string_view key, bool Args::*member, std::string_view description) {
    return row(key, "boolean", description, false, [key = std::string(key), member](ArgReader& r, Args& a) {
      a.*member = r.optional_bool(key).value_or(false);
    });
  }
  // A key the schema does not show (set by a hook, not by the model): its raw
  // value, when present and not null, goes to `take`.
  Fields& unlisted(std::string_view key, void (*take)(const base::Json& value, Args& args)) {
    Row r{std::string(key), {}, {}, false, false, nullptr};
    r.read = [key = std::string(key), take](ArgReader& reader, Args& a) {
      if (auto value = reader.optional_value(key)) take(*value, a);
    };
    rows_.push_back(std::move(r));
    return *this;
  }

  // Reads every row; the reader keeps the first failure.
  Args read(ArgReader& reader) const {
    Args args{};
    for (const Row& r : rows_) r.read(reader, args);
    return args;
  }

  // {"type":"object","properties":{key:{"type":..,"description":..},..},"required":[..]}
  base::Json schema() const {
    base::Json properties = base::Json::object();
    base::Json required = base::Json::array();
    for (const Row& r : rows_) {
      if (!r.shown) continue;
      properties[r.key] = {{"type", r.type}, {"description", r.description}};
      if (r.listed_required) required.push_back(r.key);
    }
    base::Json schema = base::Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = std::move(required);
    return schema;
  }

 private:
  struct Row {
    std::string key;
    std::string type;
    std::string description;
    bool listed_required = false;
    bool shown = true;
    std::function<void(ArgReader&, Args&)> read;
  };

  Fields& row(std::string_view key, std::string_view type, std::string_view description, bool listed_required,
              std::function<void(ArgReader&, Args&)> read) {
    rows_.push_back(Row{std::string(key), std::string(type), std::string(description), listed_required, true,
                        std::move(read)});
    return *this;
  }
  Fields& optional_text(std::string_view key, std::optional<std::string> Args::*member, std::string_view description,
                        bool listed_required) {
    return row(key, "string", description, listed_required,
               [key = std::string(key), member](ArgReader& r, Args& a) { a.*member = r.optional_string(key); });
  }

  std::vector<Row> rows_;
};

}  // namespace agent::tools
