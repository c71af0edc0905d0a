/*
 * Turns a tool call's JSON arguments into typed values and words the refusals. The typed readers
 * look up a key, check the value's type and either return it or record a failure and return an
 * empty value, so a caller may read all its fields and check the error once at the end. Only the
 * first failure is kept. A reader in consuming mode moves strings and whole values out of the
 * arguments instead of copying them, so each key should then be read once. The free functions at
 * the end parse argument text, turn positional arguments into keyed ones and describe a value for
 * a message.
 */
#include "agent/tools/frame/args.h"

#include <climits>
#include <cstdint>
#include <utility>

#include "base/json_duplicates.h"
#include "base/utf8.h"
#include "llm/tool_arguments.h"

namespace agent::tools {

// Arguments that are not an object do not throw: the failure is recorded here and later lookups
// find nothing, so this message stays the one reported.
ArgReader::ArgReader(const base::Json& arguments) : arguments_(arguments) {
  if (!arguments_.is_object()) fail("invalid type: " + describe_json_value(arguments_) + ", expected an object");
}

// Delegates to the const constructor for the object check, then turns moving on.
ArgReader::ArgReader(base::Json& arguments, Consuming) : ArgReader(std::as_const(arguments)) { consuming_ = true; }

// The consuming reader was built on a value its caller may change, so the
// const view it reads through may be given up.
std::string ArgReader::take_string(const base::Json& value) const {
  // The caller must have checked that the value is a string, as get_ref throws on another type.
  // After the move the key is still there, but its text is no longer to be relied on.
  if (consuming_) return std::move(const_cast<base::Json&>(value).get_ref<std::string&>());
  return value.get<std::string>();
}

base::Json ArgReader::take_value(const base::Json& value) const {
  // A moved-from JSON value becomes null, so a second read of the same key would find it absent.
  if (consuming_) return std::move(const_cast<base::Json&>(value));
  return value;
}

void ArgReader::fail(std::string message) {
  // Later failures are dropped, since they may only follow from the first.
  if (!error_) error_ = std::move(message);
}

// An explicit null counts as absent. The pointer leads into the arguments and copies nothing.
const base::Json* ArgReader::field(std::string_view key) {
  if (!arguments_.is_object()) return nullptr;
  auto it = arguments_.find(key);
  if (it == arguments_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string ArgReader::required_string(std::string_view key) {
  const base::Json* value = field(key);
  // A null value is reported as missing too, while an empty string is accepted.
  if (value == nullptr) {
    fail("missing field `" + std::string(key) + "`");
    return {};
  }
  if (!value->is_string()) {
    fail("invalid type: " + describe_json_value(*value) + ", expected a string for `" + std::string(key) + "`");
    return {};
  }
  return take_string(*value);
}

// An absent key and a wrong type both give nullopt; only the second records a failure.
std::optional<std::string> ArgReader::optional_string(std::string_view key) {
  const base::Json* value = field(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) {
    fail("invalid type: " + describe_json_value(*value) + ", expected a string for `" + std::string(key) + "`");
    return std::nullopt;
  }
  return take_string(*value);
}

std::optional<uint64_t> ArgReader::optional_uint(std::string_view key) {
  const base::Json* value = field(key);
  if (value == nullptr) return std::nullopt;
  // The parser stores non-negative integers as unsigned and negative ones as signed. So 3 is
  // returned here, -3 falls to "invalid value" below, and 2.5 or "3" to "invalid type".
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer()) {
    fail("invalid value: " + describe_json_value(*value) + ", expected an unsigned integer for `" + std::string(key) +
         "`");
    return std::nullopt;
  }
  fail("invalid type: " + describe_json_value(*value) + ", expected an unsigned integer for `" + std::string(key) +
       "`");
  return std::nullopt;
}

std::optional<int64_t> ArgReader::optional_int(std::string_view key) {
  const base::Json* value = field(key);
  if (value == nullptr) return std::nullopt;
  // is_number_integer is true for unsigned values as well, so those above INT64_MAX are refused
  // apart: 9223372036854775808 would otherwise turn negative.
  if (value->is_number_integer() && !(value->is_number_unsigned() && value->get<uint64_t>() > INT64_MAX)) {
    return value->get<int64_t>();
  }
  fail("invalid type: " + describe_json_value(*value) + ", expected an integer for `" + std::string(key) + "`");
  return std::nullopt;
}

std::optional<int32_t> ArgReader::optional_int32(std::string_view key) {
  const base::Json* value = field(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_number_integer()) {
    fail("invalid type: " + describe_json_value(*value) + ", expected a 32-bit integer for `" + std::string(key) + "`");
    return std::nullopt;
  }
  // Each kind is compared in its own type. Read as signed, 18446744073709551615 would become -1
  // and seem to fit.
  const bool fits = value->is_number_unsigned()
                        ? value->get<uint64_t>() <= INT32_MAX
                        : value->get<int64_t>() >= INT32_MIN && value->get<int64_t>() <= INT32_MAX;
  if (!fits) {
    fail("invalid value: " + describe_json_value(*value) + ", expected a 32-bit integer for `" + std::string(key) +
         "`");
    return std::nullopt;
  }
  return static_cast<int32_t>(value->get<int64_t>());
}

std::optional<bool> ArgReader::optional_bool(std::string_view key) {
  const base::Json* value = field(key);
  if (value == nullptr) return std::nullopt;
  // No conversion is tried: 1 and "true" are refused.
  if (!value->is_boolean()) {
    fail("invalid type: " + describe_json_value(*value) + ", expected a boolean for `" + std::string(key) + "`");
    return std::nullopt;
  }
  return value->get<bool>();
}

std::optional<base::Json> ArgReader::optional_value(std::string_view key) {
  const base::Json* value = field(key);
  if (value == nullptr) return std::nullopt;
  return take_value(*value);
}

// Looks the key up itself instead of through field(), so here an explicit null is a type failure
// even for an optional list. The pointers are valid only while the arguments live unchanged.
std::vector<const base::Json*> ArgReader::list(std::string_view key, bool required) {
  std::vector<const base::Json*> out;
  if (!arguments_.is_object()) return out;
  auto it = arguments_.find(key);
  if (it == arguments_.end()) {
    if (required) fail("missing field `" + std::string(key) + "`");
    return out;
  }
  if (!it->is_array()) {
    fail("invalid type: " + describe_json_value(*it) + ", expected a sequence for `" + std::string(key) + "`");
    return out;
  }
  out.reserve(it->size());
  for (const base::Json& element : *it) out.push_back(&element);
  return out;
}

std::vector<std::string> ArgReader::string_list(std::string_view key, bool required) {
  std::vector<std::string> out;
  // A failure in list() leaves this empty, so the loop does not run.
  const std::vector<const base::Json*> elements = list(key, required);
  out.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    if (!elements[i]->is_string()) {
      // One bad element voids the whole list, and the message names its place: ["a", 3] under
      // paths fails at `paths[1]`.
      fail("invalid type: " + describe_json_value(*elements[i]) + ", expected a string for `" + std::string(key) + "[" +
           std::to_string(i) + "]`");
      return {};
    }
    out.push_back(take_string(*elements[i]));
  }
  return out;
}

base::Result<base::Json> read_argument_text(std::string_view text) {
  // Depth is measured on the raw text, so input nested too deeply is refused before a value is
  // built. Exactly the maximum is still accepted.
  if (llm::json_nesting_depth(text) > llm::kMaxArgumentNesting) return base::fail(std::string(llm::kNestingRefusal));
  return base::parse_strict_naming_duplicates(text);
}

std::expected<base::Json, std::string> keyed_by_position(const base::Json& elements,
                                                         const std::vector<std::string>& keys, bool exact) {
  // With keys path and content, the array ["a"] becomes {"path": "a"} when exact is false; when it
  // is true, it fails with "invalid length 1, expected 2 elements". Too many elements fail either
  // way.
  if (elements.size() > keys.size() || (exact && elements.size() < keys.size())) {
    return std::unexpected("invalid length " + std::to_string(elements.size()) + ", expected " +
                           std::to_string(keys.size()) + " elements");
  }
  base::Json object = base::Json::object();
  for (size_t i = 0; i < elements.size(); ++i) object[keys[i]] = elements[i];
  return object;
}

std::string describe_json_value(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::null: return "null";
    case base::Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case base::Json::value_t::string: {
      // Enough to recognise the value; a whole file's content would drown the message.
      constexpr size_t kShown = 60;
      // The dumped form has quotes and escapes, and the limit counts its bytes: 58 plain ASCII
      // characters plus two quotes still fit whole.
      const std::string dumped = value.dump();
      if (dumped.size() <= kShown) return "string " + dumped;
      return "string " + std::string(base::truncate_utf8(dumped, kShown)) + "…";
    }
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case base::Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // Containers are named by kind alone, which keeps their contents out of the message.
    case base::Json::value_t::object: return "map";
    case base::Json::value_t::array: return "sequence";
    default: return "value";
  }
}

}  // namespace agent::tools
