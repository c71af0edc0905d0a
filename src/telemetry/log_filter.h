// The log filter: which events of which targets are kept, parsed from the
// standard log-filter variable (RUST_LOG) in the usual env-filter grammar.
//
// Grammar: comma-separated directives `level`, `target=level` or `target`
// (meaning trace); levels trace, debug, info, warn, error and off in any
// letter case. A target directive covers the target itself and every target
// below it on `::` boundaries ("agent::manager" covers
// "agent::manager::client", not "agent::managerx"; "agent" also covers our
// own targets under other roots, see own_targets.h); the longest covering
// directive decides, a later duplicate replaces an earlier one, and a target
// no directive covers is off. Immutable after parsing; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/fields.h"

namespace telemetry {

// The least severe level kept; `off` keeps nothing.
enum class LevelFilter : uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// "trace" .. "error" and "off", ASCII case-insensitive; nothing otherwise.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

class LogFilter {
 public:
  // Nothing when any directive does not parse, or when no directive is given.
  static std::optional<LogFilter> parse(std::string_view spec);
  // The filter of the process: the variable's value when it parses, else "info".
  static LogFilter from_env_value(std::optional<std::string_view> value);
  // Keeps everything at `level` and above for every target.
  static LogFilter at(LevelFilter level);

  LevelFilter level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const {
    return static_cast<uint8_t>(level) >= static_cast<uint8_t>(level_for(target));
  }

 private:
  struct Directive {
    std::string target;  // empty covers every target
    LevelFilter level;
  };
  std::vector<Directive> directives_;
};

}  // namespace telemetry
