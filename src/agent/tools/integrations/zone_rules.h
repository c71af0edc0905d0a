// Local wall times of an IANA zone, resolved to instants for every year. The
// system's zone files list the zone's transitions only up to a last one
// (2037 in the usual builds); the rule that holds after it is the POSIX TZ
// text at the file's end, and years past the table are resolved with it.
//
// Each call reads the zone's one small file; safe from any thread.
#pragma once

#include <date/tz.h>

#include <optional>

namespace agent::tools::integrations {

// The instant `local` names in `zone`: its first occurrence when the clocks
// go back over it, none when they skip it.
std::optional<date::sys_seconds> zone_instant(const date::time_zone& zone, date::local_seconds local);

}  // namespace agent::tools::integrations
