// ActiveRunAborts: the process-wide table through which a host `stop` reaches
// an agent run. Per chat session it keeps the abort handle of the run task,
// the start mark of a run still being set up (so a stop before the run task
// exists is not lost), the sub-agent runs a run started, and the stop hold
// that keeps the drain loop from claiming until the next ping.
//
// Created once by the AgentRunner and shared (shared_ptr) with the warm
// session registry, the drain loops, run_session and the sub-agent tool.
// Lives on the loop; not thread-safe. Every operation is synchronous: the
// loop gives the exclusion, so register/abort races never lose a stop.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "runtime/task.h"

namespace manager {

class ActiveRunAborts {
 public:
  // The empty table.
  ActiveRunAborts() = default;
  static std::shared_ptr<ActiveRunAborts> create() { return std::make_shared<ActiveRunAborts>(); }

  ActiveRunAborts(const ActiveRunAborts&) = delete;
  ActiveRunAborts& operator=(const ActiveRunAborts&) = delete;

  // Marks the session's run as starting (not cancelled); an existing mark
  // keeps its flag.
  void begin_start(std::string session_id);
  // Whether the host stopped the session and has not pinged it since.
  bool has_stop_hold(std::string session_id);
  // Whether a stop arrived while the session's run was starting; false
  // without a start mark.
  bool is_start_cancelled(std::string session_id);

  // Stores the run task's handle, taking the start mark away; when that mark
  // says a stop came during start-up, aborts the task at once instead. An
  // older handle of the session is dropped without aborting it.
  void register_run(std::string session_id, runtime::AbortHandle handle);
  // A sub-agent run of a live parent run; aborted at once when the parent has
  // no handle any more.
  void register_child(std::string parent_session_id, std::string child_session_id, runtime::AbortHandle handle);
  // Drops the child's handle (without aborting) and takes it out of its
  // parent's set, and the set out of the table once it is empty.
  void clear_child(std::string parent_session_id, std::string child_session_id);
  // Whether the session's run (or sub-agent run) holds a handle here: false
  // once it was stopped or has ended.
  bool has_run(std::string_view session_id) const { return state_.handles.contains(session_id); }

  // A host stop: cancels a starting run, aborts the session's run and its
  // sub-agent runs, and sets the stop hold in every case. True when a start
  // was cancelled or a handle aborted.
  bool abort(std::string session_id);
  void clear_stop_hold(std::string session_id);
  // Drops the start mark and the handle (without aborting); stop holds and
  // sub-agent sets stay.
  void clear(std::string session_id);
  // Whether the table keeps nothing for any session: no handle, start mark,
  // sub-agent set or stop hold.
  bool empty() const {
    return state_.handles.empty() && state_.children.empty() && state_.starting.empty() && state_.stop_holds.empty();
  }

 private:
  // Field order as the table is described: handles, children, starting,
  // stop holds.
  struct State {
    std::map<std::string, runtime::AbortHandle, std::less<>> handles;
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> children;
    std::map<std::string, bool, std::less<>> starting;  // true: a stop came during start-up
    std::set<std::string, std::less<>> stop_holds;
  };

  State state_;
};

}  // namespace manager
