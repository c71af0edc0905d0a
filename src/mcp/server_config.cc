/*
 * Turns the JSON text of a server list into typed configurations, and later fills in the `${NAME}`
 * references they hold from the environment. Reading goes from the text through the strict parser
 * to one reader function per part of an entry, and the first failure ends it with an error naming
 * the part and its line and column. References stay unexpanded until resolve_environment is called
 * on a single configuration. At both stages the values judged to be credentials are gathered and
 * registered as secrets, and the two name tests at the end decide much of that judgement.
 */
#include "mcp/server_config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/ident.h"
#include "base/json.h"
#include "base/secrets.h"
#include "base/utf8.h"
#include "telemetry/log.h"

namespace mcp {
namespace {

const telemetry::Logger log{"agent::tools::mcp::external"};

// Gives the words for the "invalid type" messages. Unsigned numbers have no case of their own and
// end in the default, so -3 is "a negative integer" and 3 "an integer".
std::string kind_of(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null: return "null";
    case base::Json::value_t::boolean: return "a boolean";
    case base::Json::value_t::string: return "a string";
    case base::Json::value_t::array: return "a sequence";
    case base::Json::value_t::object: return "a map";
    case base::Json::value_t::number_float: return "a floating point number";
    case base::Json::value_t::number_integer: return v.get<int64_t>() < 0 ? "a negative integer" : "an integer";
    default: return "an integer";
  }
}

constexpr std::string_view kServerEntry = "struct McpServerConfig";
constexpr std::string_view kTransportPart = "internally tagged enum McpServerTransportConfig";
constexpr std::string_view kTransportValue = "variant identifier";
constexpr std::string_view kRecordKey = "field identifier";
constexpr std::string_view kStdioRecord = "struct variant McpServerTransportConfig::Stdio";
constexpr std::string_view kRemoteRecord = "struct variant McpServerTransportConfig::Remote";

// Where the parts of a server list stand in its text, found only once a
// reading has failed: the DOM keeps no positions. The text is JSON the
// parser accepted, so the scan needs no checks of its own.
class Locator {
 public:
  // The whole text is scanned here, once. Only a view is kept, so the text must outlive the
  // locator.
  explicit Locator(std::string_view text) : text_(text) { scan(); }

  // "line L column C" of a byte offset, both counted from 1.
  std::string where(size_t offset) const {
    offset = std::min(offset, text_.size());
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
  }
  // The start of element `index` of the list (the list's own start when
  // there is no such element).
  size_t element(size_t index) const { return index < elements_.size() ? elements_[index].start : list_start_; }
  // The start of the value of `key` in element `index` (its last one, as the
  // reader keeps the last), else the element's start.
  size_t value(size_t index, std::string_view key) const {
    if (index >= elements_.size()) return list_start_;
    const auto& e = elements_[index];
    // Walks the keys backwards so that a repeated key resolves to its last value, the one whose
    // type an error would be about.
    for (auto it = e.keys.rbegin(); it != e.keys.rend(); ++it) {
      if (it->name == key) return it->value;
    }
    return e.start;
  }
  // The first key of one of the top-level objects given twice among `keys`:
  // its element, name and the offset of its second occurrence.
  struct Repeated {
    size_t index;
    std::string name;
    size_t offset;
  };
  // Elements go in text order and, within one, keys by their later occurrence, so the earliest
  // repetition is reported. Names outside `keys` are passed over, and keys inside nested objects
  // such as `env` are never recorded, so they cannot match.
  std::optional<Repeated> repeated(std::initializer_list<std::string_view> keys) const {
    for (size_t i = 0; i < elements_.size(); ++i) {
      const auto& e = elements_[i];
      for (size_t k = 0; k < e.keys.size(); ++k) {
        if (std::find(keys.begin(), keys.end(), e.keys[k].name) == keys.end()) continue;
        for (size_t j = 0; j < k; ++j) {
          if (e.keys[j].name == e.keys[k].name) return Repeated{i, e.keys[k].name, e.keys[k].key};
        }
      }
    }
    return std::nullopt;
  }
  // The string value of `key` in element `index`, when it is one.
  std::optional<std::string> string_value(size_t index, std::string_view key) const {
    const size_t at = value(index, key);
    // When the key is absent, `at` is the start of the element, a brace for an object, so the test
    // for a quote also covers that case.
    if (at >= text_.size() || text_[at] != '"') return std::nullopt;
    return decode(at);
  }

 private:
  struct Key {
    std::string name;
    size_t key;    // where the key starts
    size_t value;  // where its value starts
  };
  struct Element {
    size_t start;
    std::vector<Key> keys;
  };

  size_t skip_space(size_t i) const {
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r')) ++i;
    return i;
  }
  // Takes the offset of the opening quote and returns the one just past the closing quote. A
  // backslash skips the byte after it, so an escaped quote does not end the string: for `"a\"b"`
  // starting at 0 the result is 6. The result can exceed the text size if the string is cut short,
  // so callers compare with the size before indexing.
  size_t skip_string(size_t i) const {
    for (++i; i < text_.size() && text_[i] != '"'; ++i) {
      if (text_[i] == '\\') ++i;
    }
    return i + 1;
  }
  // Past one value; nested values are skipped by counting brackets outside
  // strings, iteratively.
  size_t skip_value(size_t i) const {
    int depth = 0;
    do {
      if (i >= text_.size()) return i;
      const char c = text_[i];
      // Strings are taken whole at every depth, so brackets inside them never change the count.
      if (c == '"') {
        i = skip_string(i);
      } else if (c == '[' || c == '{') {
        ++depth;
        ++i;
      } else if (c == ']' || c == '}') {
        --depth;
        ++i;
      } else if (depth > 0) {
        // Inside a nested value, commas, colons, spaces and the bytes of numbers or literals carry
        // no structure that matters here, so they are stepped over one at a time.
        ++i;
      } else {
        // A bare number or literal at depth 0 has no closing mark. It ends at a comma, a closing
        // bracket or white space, which is left for the caller to handle.
        while (i < text_.size() && text_[i] != ',' && text_[i] != ']' && text_[i] != '}' && text_[i] != ' ' &&
               text_[i] != '\t' && text_[i] != '\n' && text_[i] != '\r') {
          ++i;
        }
      }
    } while (depth > 0);
    return i;
  }
  std::string decode(size_t at) const {
    const size_t end = skip_string(at);
    try {
      return base::Json::parse(text_.substr(at, end - at)).get<std::string>();
    } catch (const base::Json::exception&) {
      return std::string(text_.substr(at + 1, end - at - 2));
    }
  }
  // Records the start of each list element and, for objects, of each top-level key and its value.
  // Every step is bounded by the text size, because this also runs after a duplicate-key failure.
  // Elements that are not objects are still pushed, with no keys, so that indexes agree with those
  // of the parsed array.
  void scan() {
    size_t i = skip_space(0);
    list_start_ = i;
    if (i >= text_.size() || text_[i] != '[') return;
    i = skip_space(i + 1);
    while (i < text_.size() && text_[i] != ']') {
      Element e{i, {}};
      if (text_[i] == '{') {
        i = skip_space(i + 1);
        while (i < text_.size() && text_[i] == '"') {
          // The value's offset is only known after the colon, so it starts as 0 and is set below,
          // before the key is stored.
          Key k{decode(i), i, 0};
          i = skip_space(skip_string(i));
          i = skip_space(i + 1);  // the colon
          k.value = i;
          e.keys.push_back(std::move(k));
          i = skip_space(skip_value(i));
          if (i < text_.size() && text_[i] == ',') i = skip_space(i + 1);
        }
        i = skip_space(i + 1);  // the closing brace
      } else {
        i = skip_space(skip_value(i));
      }
      elements_.push_back(std::move(e));
      if (i < text_.size() && text_[i] == ',') i = skip_space(i + 1);
    }
  }

  std::string_view text_;
  size_t list_start_ = 0;
  std::vector<Element> elements_;
};

// The reading of one list: each failure says what was expected, of which
// part of a server entry, and where.
class ListReader {
 public:
  // Nothing is scanned until an error needs a position, so reading a good list costs no second
  // pass. The view must stay valid for as long as the reader is used.
  explicit ListReader(std::string_view text) : text_(text) {}

  base::Error type_error(size_t index, std::string_view key, const base::Json& found, std::string_view expected,
                         std::string_view of) {
    return at("invalid type: " + kind_of(found) + ", expected " + std::string(expected) + " for `" + std::string(key) +
                  "` of " + std::string(of),
              locate().value(index, key));
  }
  base::Error missing(size_t index, std::string_view key, std::string_view of) {
    return at("missing field `" + std::string(key) + "` of " + std::string(of), locate().element(index));
  }
  base::Error not_an_entry(size_t index, const base::Json& found) {
    return at("invalid type: " + kind_of(found) + ", expected " + std::string(kServerEntry), locate().element(index));
  }
  base::Error not_a_list(const base::Json& found) {
    return at("invalid type: " + kind_of(found) + ", expected a sequence of " + std::string(kServerEntry),
              locate().element(0));
  }
  base::Error bad_transport(size_t index, const base::Json& found) {
    // The two failures share this offset: a transport of the wrong type is described by its kind,
    // while an unrecognised string is quoted together with the two accepted names.
    const size_t offset = locate().value(index, "transport");
    if (!found.is_string()) {
      return at("invalid type: " + kind_of(found) + ", expected " + std::string(kTransportValue) + " of " +
                    std::string(kTransportPart),
                offset);
    }
    return at("unknown variant `" + found.get<std::string>() + "`, expected " + std::string(kTransportValue) +
                  " `stdio` or `remote` of " + std::string(kTransportPart),
              offset);
  }
  // A parse failure, with a repeated key named where the parser did not.
  base::Error parse_failed(const base::Error& error) {
    const std::string text = error.to_string();
    if (text.find("duplicate key") != std::string::npos) {
      // Searches for the same nine keys that read_server_list hands to the parser. A key added to
      // one list needs adding to the other, or its repetition is reported without name and
      // position.
      auto repeated = locate().repeated(
          {"name", "timeout_secs", "transport", "command", "args", "env", "url", "headers", "bearer_token"});
      if (repeated) {
        const auto transport = locate().string_value(repeated->index, "transport");
        std::string what = "duplicate field `" + repeated->name + "` of " + std::string(kServerEntry);
        // The wording follows the part that owns the key: `transport` belongs to the tagged enum,
        // `name` and `timeout_secs` to the entry, and the rest to the transport's record. That
        // record is called remote only if the entry's transport is the string `remote`; an absent
        // or different one counts as stdio.
        if (repeated->name == "transport") {
          what = "duplicate field `transport` of " + std::string(kTransportPart);
        } else if (repeated->name != "name" && repeated->name != "timeout_secs") {
          what = "duplicate " + std::string(kRecordKey) + " `" + repeated->name + "` of " +
                 std::string(transport && *transport == "remote" ? kRemoteRecord : kStdioRecord);
        }
        return at(std::move(what), repeated->offset);
      }
      // The repetition was not among the top-level keys of an entry, so the parser's own message
      // is passed on unchanged.
      return error;
    }
    const size_t byte = text.rfind("at byte ");
    if (byte == std::string::npos) return error;
    const size_t offset = std::strtoull(text.c_str() + byte + 8, nullptr, 10);
    return base::Error(text + " (" + Locator(text_).where(offset > 0 ? offset - 1 : 0) + ")");
  }

 private:
  // Builds the locator at the first call and reuses it, so several lookups for one error share a
  // single scan.
  const Locator& locate() {
    if (!locator_) locator_.emplace(text_);
    return *locator_;
  }
  base::Error at(std::string what, size_t offset) { return base::Error(what + " at " + locate().where(offset)); }

  std::string_view text_;
  std::optional<Locator> locator_;
};

// Accepts an object whose values are all strings and stops at the first that is not. The error
// then names the kind of that inner value but points at the start of the whole map, since the
// locator holds no positions for nested keys.
base::Result<std::map<std::string, std::string>> string_map(ListReader& reader, const base::Json& v,
                                                            std::string_view key, size_t index, std::string_view of) {
  if (!v.is_object()) return std::unexpected(reader.type_error(index, key, v, "a map", of));
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) {
      return std::unexpected(reader.type_error(index, key, it.value(), "a map of strings", of));
    }
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// Only `command` is required. Absent `args` and `env` leave their fields as initialised, but a
// null given for either is a type error.
base::Result<StdioTransportConfig> read_stdio(ListReader& reader, const base::Json& v, size_t index) {
  StdioTransportConfig stdio;
  auto command = v.find("command");
  if (command == v.end()) return std::unexpected(reader.missing(index, "command", kStdioRecord));
  if (!command->is_string())
    return std::unexpected(reader.type_error(index, "command", *command, "a string", kStdioRecord));
  stdio.command = command->get<std::string>();
  if (auto args = v.find("args"); args != v.end()) {
    if (!args->is_array()) return std::unexpected(reader.type_error(index, "args", *args, "a sequence", kStdioRecord));
    for (const auto& a : *args) {
      if (!a.is_string())
        return std::unexpected(reader.type_error(index, "args", a, "a sequence of strings", kStdioRecord));
      stdio.args.push_back(a.get<std::string>());
    }
  }
  if (auto env = v.find("env"); env != v.end()) {
    TRY_ASSIGN(auto map, string_map(reader, *env, "env", index, kStdioRecord));
    stdio.env = std::move(map);
  }
  return stdio;
}

base::Result<RemoteTransportConfig> read_remote(ListReader& reader, const base::Json& v, size_t index) {
  RemoteTransportConfig remote;
  auto url = v.find("url");
  if (url == v.end()) return std::unexpected(reader.missing(index, "url", kRemoteRecord));
  if (!url->is_string()) return std::unexpected(reader.type_error(index, "url", *url, "a string", kRemoteRecord));
  remote.url = url->get<std::string>();
  if (auto headers = v.find("headers"); headers != v.end()) {
    TRY_ASSIGN(auto map, string_map(reader, *headers, "headers", index, kRemoteRecord));
    remote.headers = std::move(map);
  }
  // Null means the same as leaving the key out, unlike for `headers`, where null fails as not
  // being a map.
  if (auto token = v.find("bearer_token"); token != v.end() && !token->is_null()) {
    if (!token->is_string()) {
      return std::unexpected(reader.type_error(index, "bearer_token", *token, "a string or null", kRemoteRecord));
    }
    remote.bearer_token = token->get<std::string>();
  }
  return remote;
}

// Checks run in a fixed order: name, timeout, transport, then the transport's own record. An entry
// with several mistakes reports the first in that order, so `{}` fails with the missing `name`.
// `index` is used only to locate errors.
base::Result<McpServerConfig> read_server(ListReader& reader, const base::Json& v, size_t index) {
  if (!v.is_object()) return std::unexpected(reader.not_an_entry(index, v));
  McpServerConfig config;
  auto name = v.find("name");
  if (name == v.end()) return std::unexpected(reader.missing(index, "name", kServerEntry));
  if (!name->is_string()) return std::unexpected(reader.type_error(index, "name", *name, "a string", kServerEntry));
  config.name = name->get<std::string>();
  if (auto t = v.find("timeout_secs"); t != v.end()) {
    // Negative and floating point numbers are both refused here, so the conversion below cannot
    // wrap or truncate.
    if (!t->is_number_unsigned()) {
      return std::unexpected(reader.type_error(index, "timeout_secs", *t, "u64", kServerEntry));
    }
    config.timeout_secs = t->get<uint64_t>();
  }
  auto transport = v.find("transport");
  if (transport == v.end()) return std::unexpected(reader.missing(index, "transport", kTransportPart));
  // The type is tested first, and both accepted names are settled here, so the else branch below
  // can only be `remote`.
  if (!transport->is_string() || (*transport != "stdio" && *transport != "remote")) {
    return std::unexpected(reader.bad_transport(index, *transport));
  }
  // The transport fields sit beside `name` in the same object rather than in a nested one, so the
  // whole entry is handed on.
  if (*transport == "stdio") {
    TRY_ASSIGN(auto stdio, read_stdio(reader, v, index));
    config.transport = std::move(stdio);
  } else {
    TRY_ASSIGN(auto remote, read_remote(reader, v, index));
    config.transport = std::move(remote);
  }
  return config;
}

constexpr std::string_view kBearer = "Bearer ";

// "${NAME}", alone or behind "Bearer ": filled in from the environment, and
// judged then.
bool is_reference(std::string_view value) {
  if (value.starts_with(kBearer)) value.remove_prefix(kBearer.size());
  return value.size() >= 3 && value.starts_with("${") && value.ends_with("}");
}

// The schemes of HTTP authorisation that a credential follows (the
// registered ones and the common others), in any case.
constexpr std::string_view kAuthSchemes[] = {
    "basic", "bearer", "concealed",    "digest",      "dpop",          "gnap",  "hoba",  "mutual", "negotiate",
    "ntlm",  "oauth",  "privatetoken", "scram-sha-1", "scram-sha-256", "vapid", "token", "apikey", "aws4-hmac-sha256",
};

// The word before the first space of `value` and what follows the spaces
// after it; nothing when there is no such word.
std::optional<std::pair<std::string_view, std::string_view>> split_scheme(std::string_view value) {
  const size_t space = value.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  std::string_view rest = value.substr(space);
  // With nothing but spaces left, the search returns npos and the minimum turns that into removing
  // everything, so "abc " yields no pair. "Basic  abc" yields "Basic" and "abc".
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  if (rest.empty()) return std::nullopt;
  return std::make_pair(value.substr(0, space), rest);
}

bool has_auth_scheme(std::string_view value) {
  const auto split = split_scheme(value);
  if (!split) return false;
  // The table is written in lower case, so the word has to be lowered before the comparison.
  const std::string scheme = base::to_lower_ascii(split->first);
  return std::find(std::begin(kAuthSchemes), std::end(kAuthSchemes), scheme) != std::end(kAuthSchemes);
}

// A credential, as it is and, behind a scheme ("Bearer abc", "Basic abc"),
// the part a server may echo on its own.
void add_credential(std::string_view value, std::vector<std::string>& out) {
  out.emplace_back(value);
  const auto split = split_scheme(value);
  // The first word must look like a scheme name, though it need not be in the table. A cookie such
  // as "sid=1; x=2" starts with "sid=1;", which fails the test, so only the full value is added.
  if (split && std::all_of(split->first.begin(), split->first.end(),
                           [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; })) {
    out.emplace_back(split->second);
  }
}

// The header and env values a configuration gives as they are that are
// credentials, and its bearer token: a server may echo them.
void add_given_credentials(const McpServerConfig& config, std::vector<std::string>& out) {
  if (const auto* stdio = std::get_if<StdioTransportConfig>(&config.transport)) {
    for (const auto& [name, value] : stdio->env) {
      // References are left out because their text is only a variable's name; expand() collects
      // the real value later.
      if (!is_reference(value) && (variable_marks_credential(name) || has_auth_scheme(value))) {
        add_credential(value, out);
      }
    }
    return;
  }
  const auto& remote = std::get<RemoteTransportConfig>(config.transport);
  for (const auto& [name, value] : remote.headers) {
    if (!is_reference(value) && (header_marks_credential(name) || has_auth_scheme(value))) add_credential(value, out);
  }
  // The token needs no test of name or scheme: the field itself makes it a credential.
  if (remote.bearer_token) out.push_back(*remote.bearer_token);
}

// Accepts ASCII letters, digits and underscores, independent of the locale. An empty name is
// refused, while a leading digit is allowed.
bool is_reference_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// `credentials` collects the values it fills in that are credentials: the
// variable's name or the entry's marks one (`entry_marks`), or it stands
// behind a scheme.
base::Result<std::string> expand(const std::string& value, bool entry_marks, std::vector<std::string>& credentials) {
  std::string_view prefix;
  std::string_view rest = value;
  if (value.size() >= kBearer.size() && value.starts_with(kBearer)) {
    prefix = kBearer;
    rest.remove_prefix(kBearer.size());
  }
  // Anything that is not entirely one reference is returned unchanged, so text with `${X}` in its
  // middle is not expanded.
  if (rest.size() < 3 || !rest.starts_with("${") || !rest.ends_with("}")) return value;
  // Drops the two opening bytes and the closing brace: `${API_X}` has 8 bytes, so 5 are taken from
  // offset 2, giving "API_X".
  const std::string_view name = rest.substr(2, rest.size() - 3);
  if (!is_reference_name(name)) return base::fail("invalid MCP environment reference");
  // The names in kOwnCredentials are never looked up. They give the same "is not set" error as an
  // absent variable, so a configuration cannot pass them to a server.
  const bool own = std::find(std::begin(kOwnCredentials), std::end(kOwnCredentials), name) != std::end(kOwnCredentials);
  std::optional<std::string> found = own ? std::nullopt : base::utf8_env(name);
  if (!found) return base::fail("MCP environment variable " + std::string(name) + " is not set");
  if (entry_marks || variable_marks_credential(name) || !prefix.empty() || has_auth_scheme(*found)) {
    add_credential(*found, credentials);
  }
  // The prefix was cut off only to find the reference and is put back here: `Bearer ${T}` with T
  // set to "abc" becomes "Bearer abc", while "abc" alone was collected.
  return std::string(prefix) + *found;
}

// `marks` tells whether an entry's name marks its value as a credential.
base::Result<void> expand_all(std::map<std::string, std::string>& values, bool (*marks)(std::string_view),
                              std::vector<std::string>& credentials) {
  for (auto& [key, value] : values) {
    TRY_ASSIGN(value, expand(value, marks(key), credentials));
  }
  return {};
}

// The casts to unsigned char are needed because tolower is undefined for negative values other
// than EOF, which a plain char can hold.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

base::Result<std::vector<McpServerConfig>> read_server_list(std::string_view text) {
  ListReader reader(text);
  // These are the keys the strict parser is told about, and parse_failed() searches the same set
  // when it reports a repetition.
  auto json = base::parse_strict_known(
      text, {"name", "timeout_secs", "transport", "command", "args", "env", "url", "headers", "bearer_token"});
  if (!json) return std::unexpected(reader.parse_failed(json.error()));
  if (!json->is_array()) return std::unexpected(reader.not_a_list(*json));
  std::vector<McpServerConfig> out;
  std::vector<std::string> values;
  for (size_t i = 0; i < json->size(); ++i) {
    auto server = read_server(reader, (*json)[i], i);
    if (!server) {
      // One bad entry discards the whole list, but credentials of the entries already read are
      // still registered before the error is returned.
      base::register_configured_secrets(values);
      return std::unexpected(std::move(server.error()));
    }
    add_given_credentials(*server, values);
    out.push_back(std::move(*server));
  }
  // Listed before any server is reached: one may echo them.
  base::register_configured_secrets(values);
  return out;
}

// An unset or blank variable means no servers and is not logged. A list that fails to parse also
// gives an empty result, with a warning that carries the error.
std::vector<McpServerConfig> McpServerConfig::from_env() {
  std::optional<std::string> text = base::utf8_env("MCP_SERVERS_JSON");
  if (!text || base::trim(*text).empty()) return {};
  auto list = read_server_list(*text);
  if (!list) {
    log.warn("MCP_SERVERS_JSON did not parse as a server list; ignoring", {{"error", list.error().to_string()}});
    return {};
  }
  return std::move(*list);
}

// Takes the configuration by value, so a failure part way through the expansion leaves the
// caller's copy untouched.
base::Result<McpServerConfig> resolve_environment(McpServerConfig config) {
  // The credentials filled in are listed, whether or not the server is used.
  std::vector<std::string> filled;
  if (auto* stdio = std::get_if<StdioTransportConfig>(&config.transport)) {
    // The result is held back until registration is done. Returning on the error first would leave
    // credentials filled in before the failure unregistered.
    auto expanded = expand_all(stdio->env, variable_marks_credential, filled);
    base::register_configured_secrets(filled);
    TRY(std::move(expanded));
    return config;
  }
  auto& remote = std::get<RemoteTransportConfig>(config.transport);
  auto expanded = expand_all(remote.headers, header_marks_credential, filled);
  base::register_configured_secrets(filled);
  TRY(std::move(expanded));
  // The token is used as written, without reference expansion. It is moved out and the field
  // cleared, so afterwards it lives only in the header built below.
  if (remote.bearer_token) {
    std::string token = std::move(*remote.bearer_token);
    remote.bearer_token.reset();
    base::register_secret(token);
    // Map keys are case-sensitive, so "authorization" and "AUTHORIZATION" could both be present
    // beside the new entry. All spellings are removed first, which makes the bearer token win over
    // any such header.
    std::erase_if(remote.headers, [](const auto& h) { return iequals(h.first, "authorization"); });
    remote.headers["Authorization"] = "Bearer " + token;
  }
  return config;
}

// Header names are judged mostly by their ending: "X-Api-Key" matches "-key", but "X-Keyboard"
// does not. Containing "auth" anywhere is enough.
bool header_marks_credential(std::string_view name) {
  const std::string lower = base::to_lower_ascii(name);
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" || lower.ends_with("-key") ||
         lower.ends_with("-token") || lower.ends_with("-secret") || lower.find("auth") != std::string::npos;
}

// Matches any of the parts anywhere in the name, in any case, so "DB_PASSWORD" matches through
// "pass" and "MONKEY" through "key". This is broader than the header test, and both reading and
// expansion of `env` rely on it.
bool variable_marks_credential(std::string_view name) {
  const std::string lower = base::to_lower_ascii(name);
  for (std::string_view part :
       {"key", "token", "secret", "pass", "auth", "credential", "private", "dsn", "cookie", "session"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string sanitize_ident(std::string_view name) { return base::sanitize_ident(name); }

}  // namespace mcp
