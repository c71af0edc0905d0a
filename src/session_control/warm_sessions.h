// WarmSessions: the registry's map of warm chat sessions, shared by the
// registry (ping registers, a drain task's clean-up removes) and by each drain
// task's idle end (it removes its own entry).
//
// Lives on the loop; not thread-safe. The loop gives the exclusion, so every
// look-up and removal is a plain synchronous call that nothing can interleave.
// A registration is identified by its notifier: removals compare it, so a late
// clean-up never removes a newer registration of the same session.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/notify.h"
#include "tracker/tracker_trace.h"

namespace session_control {

// One warm session's registration: the notifier that its pings signal (its
// identity) and the trace headers of its latest ping.
struct WarmSession {
  std::shared_ptr<runtime::Notify> notify;
  std::shared_ptr<tracker::PendingTrace> trace;
};

struct WarmSessions {
  std::map<std::string, WarmSession, std::less<>> entries;

  // Removes one entry. When that empties the map, the memory the expired
  // sessions freed is handed back to the system (malloc_trim, on the
  // blocking pool): glibc keeps freed heap otherwise, and RSS would stay at
  // its peak after a burst of sessions.
  void erase(std::map<std::string, WarmSession, std::less<>>::iterator it);

  // Removes the session's entry when it is the registration of `notify`;
  // true when it did.
  bool erase_registration(std::string_view session_id, const std::shared_ptr<runtime::Notify>& notify);
};

}  // namespace session_control
