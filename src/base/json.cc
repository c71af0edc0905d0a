#include "base/json.h"

#include <unordered_set>
#include <vector>

namespace base {
namespace {

// Builds the DOM through nlohmann's own SAX DOM builder, keeps the byte
// offset of a fault, and (when asked) refuses a key that the current object
// already has.
class OffsetSax : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  // `known`: when not empty, only these keys are refused twice.
  OffsetSax(Json& root, bool refuse_duplicates, std::initializer_list<std::string_view> known = {})
      : Base(root, /*allow_exceptions=*/false), refuse_duplicates_(refuse_duplicates), known_(known) {}

  bool start_object(std::size_t n) {
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    keys_.pop_back();
    return Base::end_object();
  }
  bool key(string_t& k) {
    if (refuse_duplicates_ && checked(k) && !keys_.back().insert(k).second) {
      duplicate_ = true;
      return false;
    }
    return Base::key(k);
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    error_position_ = position;
    error_id_ = ex.id;
    return false;
  }

  bool duplicate() const { return duplicate_; }
  std::size_t error_position() const { return error_position_; }

 private:
  bool checked(const string_t& k) const {
    if (known_.size() == 0) return true;
    for (std::string_view key : known_) {
      if (key == k) return true;
    }
    return false;
  }

  const bool refuse_duplicates_;
  std::initializer_list<std::string_view> known_;
  std::vector<std::unordered_set<std::string>> keys_;
  bool duplicate_ = false;
  std::size_t error_position_ = 0;
  int error_id_ = 0;
};

Result<Json> parse_with(std::string_view text, bool refuse_duplicates,
                        std::initializer_list<std::string_view> known = {}) {
  // The reader takes a NUL byte for the end of the input, so a value followed
  // by a NUL and more text would pass. A raw NUL is never valid JSON (not white
  // space, and a string must escape it), so the first one is the fault.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("invalid JSON at byte " + std::to_string(nul + 1));
  }
  Json root;
  OffsetSax sax(root, refuse_duplicates, known);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax,
                                  nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (sax.duplicate()) return fail("duplicate key in JSON object");
  if (!ok) {
    return fail("invalid JSON at byte " + std::to_string(sax.error_position()));
  }
  return root;
}

}  // namespace

Result<Json> parse_strict(std::string_view text) { return parse_with(text, /*refuse_duplicates=*/true); }

Result<Json> parse_strict_known(std::string_view text, std::initializer_list<std::string_view> known) {
  return parse_with(text, /*refuse_duplicates=*/true, known);
}

Result<Json> parse_lenient(std::string_view text) { return parse_with(text, /*refuse_duplicates=*/false); }

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {
const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> get_string(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> get_bool(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> get_int(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr) return std::nullopt;
  // nlohmann calls an unsigned number an integer too, so the unsigned test
  // comes first: a value past INT64_MAX must not wrap to a negative one.
  if (v->is_number_unsigned()) {
    const uint64_t n = v->get<uint64_t>();
    if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> get_uint(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

const Json* get_object(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const Json* get_array(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

}  // namespace base
