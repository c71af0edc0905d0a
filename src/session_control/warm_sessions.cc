#include "session_control/warm_sessions.h"

#include "runtime/blocking.h"

namespace session_control {

void WarmSessions::erase(std::map<std::string, WarmSession, std::less<>>::iterator it) {
  entries.erase(it);
  if (entries.empty()) runtime::trim_heap_soon();
}

bool WarmSessions::erase_registration(std::string_view session_id, const std::shared_ptr<runtime::Notify>& notify) {
  auto it = entries.find(session_id);
  if (it == entries.end() || it->second.notify != notify) return false;
  erase(it);
  return true;
}

}  // namespace session_control
