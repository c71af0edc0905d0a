/*
 * Turns a comma-separated directive list into target and level pairs and answers which level
 * applies to a target. Parsing is all or nothing: one bad directive discards the whole value, and
 * from_env_value then falls back to info. Stored targets are unique and an empty one is the
 * catch-all, so level_for decides by the length of the covering target.
 */
#include "telemetry/log_filter.h"

#include "telemetry/own_targets.h"

#include "base/utf8.h"

namespace telemetry {

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  const std::string lower = base::to_lower_ascii(text);
  if (lower == "trace") return LevelFilter::trace;
  if (lower == "debug") return LevelFilter::debug;
  if (lower == "info") return LevelFilter::info;
  if (lower == "warn") return LevelFilter::warn;
  if (lower == "error") return LevelFilter::error;
  if (lower == "off") return LevelFilter::off;
  return std::nullopt;
}

namespace {

// Span and field filters (`target[span{f=v}]=level`) and regex-like targets
// are not supported: a directive that uses them does not parse.
bool plausible_target(std::string_view target) {
  if (target.empty()) return false;
  for (const char c : target) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would be refused like a
    // space; the cast prevents that.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || c == '[' || c == ']' || c == '{' || c == '}' || c == '=' || c == '"') return false;
  }
  return true;
}

bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  // Our own modules that log under other roots are still "agent" code.
  if (directive_target == kOwnRoot && is_own_target(target)) return true;
  if (!target.starts_with(directive_target)) return false;
  // For directive "agent::manager", target "agent::managerx" leaves "x" and is not covered.
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view spec) {
  LogFilter filter;
  size_t start = 0;
  // The end of the text is a valid start, so an empty spec or a trailing comma gives one last
  // empty round; start then exceeds the size and the loop ends.
  while (start <= spec.size()) {
    size_t end = spec.find(',', start);
    if (end == std::string_view::npos) end = spec.size();
    const std::string_view raw = base::trim(spec.substr(start, end - start));
    start = end + 1;
    if (raw.empty()) continue;
    Directive directive;
    const size_t eq = raw.find('=');
    if (eq == std::string_view::npos) {
      if (const auto level = parse_level_filter(raw)) {
        directive = {"", *level};
      } else if (plausible_target(raw)) {
        directive = {std::string(raw), LevelFilter::trace};
      } else {
        return std::nullopt;
      }
    } else {
      const std::string_view target = base::trim(raw.substr(0, eq));
      const auto level = parse_level_filter(base::trim(raw.substr(eq + 1)));
      // Storing an empty target would turn "=debug" into the catch-all, so it is refused. A second
      // "=" stays in the level text, so "a=b=c" fails too.
      if (!level || !plausible_target(target)) return std::nullopt;
      directive = {std::string(target), *level};
    }
    // Erasing before appending keeps targets unique: "agent=debug,agent=error" leaves only error.
    std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == directive.target; });
    filter.directives_.push_back(std::move(directive));
  }
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

LogFilter LogFilter::from_env_value(std::optional<std::string_view> value) {
  if (value && base::is_valid_utf8(*value)) {
    if (auto parsed = parse(*value)) return std::move(*parsed);
  }
  return at(LevelFilter::info);
}

LogFilter LogFilter::at(LevelFilter level) {
  LogFilter filter;
  filter.directives_.push_back({"", level});
  return filter;
}

LevelFilter LogFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (covers(d.target, target) && (best == nullptr || d.target.size() > best->target.size())) best = &d;
  }
  return best == nullptr ? LevelFilter::off : best->level;
}

}  // namespace telemetry
