#include "manager/active_run_aborts.h"

#include <utility>
#include <vector>

#include "telemetry/log.h"

namespace manager {
namespace {

const telemetry::Logger log{"manager::active_aborts"};

}  // namespace

void ActiveRunAborts::begin_start(std::string session_id) { state_.starting.try_emplace(std::move(session_id), false); }

bool ActiveRunAborts::has_stop_hold(std::string session_id) { return state_.stop_holds.contains(session_id); }

bool ActiveRunAborts::is_start_cancelled(std::string session_id) {
  auto it = state_.starting.find(session_id);
  return it != state_.starting.end() && it->second;
}

void ActiveRunAborts::register_run(std::string session_id, runtime::AbortHandle handle) {
  bool cancelled = false;
  if (auto it = state_.starting.find(session_id); it != state_.starting.end()) {
    cancelled = it->second;
    state_.starting.erase(it);
  }
  if (cancelled) {
    log.warn("run registered after stop during start-up; aborting immediately", {{"session_id", session_id}});
    handle.abort();
    return;
  }
  state_.handles.insert_or_assign(session_id, std::move(handle));
  log.info("registered active run abort handle", {{"session_id", session_id}});
}

void ActiveRunAborts::register_child(std::string parent_session_id, std::string child_session_id,
                                     runtime::AbortHandle handle) {
  if (!state_.handles.contains(parent_session_id)) {
    log.warn("subagent registered after parent ended; aborting immediately",
             {{"parent_session_id", parent_session_id}, {"session_id", child_session_id}});
    handle.abort();
    return;
  }
  state_.handles.insert_or_assign(child_session_id, std::move(handle));
  state_.children[parent_session_id].insert(child_session_id);
  log.info("registered active child run abort handle",
           {{"session_id", child_session_id}, {"parent_session_id", parent_session_id}});
}

void ActiveRunAborts::clear_child(std::string parent_session_id, std::string child_session_id) {
  if (state_.handles.erase(child_session_id) > 0) {
    log.info("cleared active run abort handle", {{"session_id", child_session_id}});
  }
  // An emptied set goes: a long-lived process would otherwise keep one per
  // parent session that ever dispatched. The next child makes it anew.
  if (auto it = state_.children.find(parent_session_id); it != state_.children.end()) {
    it->second.erase(child_session_id);
    if (it->second.empty()) state_.children.erase(it);
  }
}

bool ActiveRunAborts::abort(std::string session_id) {
  std::vector<std::string> targets{session_id};
  if (auto it = state_.children.find(session_id); it != state_.children.end()) {
    targets.insert(targets.end(), it->second.begin(), it->second.end());
    state_.children.erase(it);
  }

  bool stopped = false;
  if (auto it = state_.starting.find(session_id); it != state_.starting.end()) {
    it->second = true;
    log.info("stop requested while run is starting; cancelling before spawn", {{"session_id", session_id}});
    stopped = true;
  }

  for (const std::string& target : targets) {
    auto it = state_.handles.find(target);
    if (it == state_.handles.end()) {
      if (!stopped) log.warn("abort requested but no active run handle registered", {{"session_id", target}});
      continue;
    }
    runtime::AbortHandle handle = std::move(it->second);
    state_.handles.erase(it);
    log.info("aborting active agent run", {{"session_id", target}});
    handle.abort();
    stopped = true;
  }

  // A stopped sub-agent no longer belongs to any parent.
  for (auto it = state_.children.begin(); it != state_.children.end();) {
    it->second.erase(session_id);
    it = it->second.empty() ? state_.children.erase(it) : std::next(it);
  }

  state_.stop_holds.insert(std::move(session_id));
  return stopped;
}

void ActiveRunAborts::clear_stop_hold(std::string session_id) { state_.stop_holds.erase(session_id); }

void ActiveRunAborts::clear(std::string session_id) {
  state_.starting.erase(session_id);
  if (state_.handles.erase(session_id) > 0) {
    log.info("cleared active run abort handle", {{"session_id", session_id}});
  }
}

}  // namespace manager
