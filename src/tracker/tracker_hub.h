// A tracker hub: the client plus the scope that reports made through it
// carry. The main hub serves the whole process; each agent run gets a hub of
// its own (a copy of the one it started from), so that the tags, breadcrumbs
// and active span of concurrent runs do not mix.
//
// Which hub is current: the one bound to the calling thread (a run's, bound
// for each step the run's executor runs, see tracker_transaction.h), else the
// main hub; none while tracking is off. Hubs are safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "telemetry/log_record.h"
#include "tracker/tracker_client.h"
#include "tracker/tracker_scope.h"

namespace tracker {

class Hub {
 public:
  Hub(std::shared_ptr<TrackerClient> client, Scope scope) : client_(std::move(client)), scope_(std::move(scope)) {}

  // The current hub of the calling code; null while tracking is off.
  static std::shared_ptr<Hub> current();
  static std::shared_ptr<Hub> main();

  const std::shared_ptr<TrackerClient>& client() const { return client_; }

  Scope scope() const;
  std::shared_ptr<detail::SpanState> span() const;
  void set_span(std::shared_ptr<detail::SpanState> span);
  void set_tag(std::string name, std::string value);
  void add_breadcrumb(Breadcrumb crumb);

  void capture_event(const telemetry::LogRecord& record);
  void capture_log(const telemetry::LogRecord& record);

 private:
  const std::shared_ptr<TrackerClient> client_;
  mutable std::mutex mu_;
  Scope scope_;
};

namespace detail {

// Installs (or, with null, removes) the main hub.
void set_main_hub(std::shared_ptr<Hub> hub);

// The hub bound to this thread, or null.
const std::shared_ptr<Hub>& bound_hub();
// Replaces this thread's binding (used by code resumed inside another hub's
// step, to get its own back).
void rebind_hub(std::shared_ptr<Hub> hub);

// Binds a hub to this thread for its lifetime, then restores the previous one.
class HubBinding {
 public:
  explicit HubBinding(std::shared_ptr<Hub> hub);
  ~HubBinding();
  HubBinding(const HubBinding&) = delete;
  HubBinding& operator=(const HubBinding&) = delete;

 private:
  std::shared_ptr<Hub> previous_;
};

}  // namespace detail
}  // namespace tracker
