/*
 * Keeps the process-wide hub and a per-thread override, and guards each hub's scope with its
 * mutex. Captures copy what they need from the scope under the lock and call the client after
 * releasing it, so building and filtering a payload does not hold up other users of the hub.
 */
#include "tracker/tracker_hub.h"

#include <atomic>

#include "tracker/tracker_privacy.h"

namespace tracker {
namespace {

std::atomic<std::shared_ptr<Hub>>& main_hub_cell() {
  // Allocated and never deleted, so static destruction at exit cannot take it from code that still
  // reads it.
  static auto* const cell = new std::atomic<std::shared_ptr<Hub>>();  // used until exit
  return *cell;
}

thread_local std::shared_ptr<Hub> thread_hub;

}  // namespace

std::shared_ptr<Hub> Hub::main() { return main_hub_cell().load(std::memory_order_acquire); }

std::shared_ptr<Hub> Hub::current() {
  if (thread_hub) return thread_hub;
  return main();
}

Scope Hub::scope() const {
  std::lock_guard lock(mu_);
  return scope_;
}

std::shared_ptr<detail::SpanState> Hub::span() const {
  std::lock_guard lock(mu_);
  return scope_.span;
}

void Hub::set_span(std::shared_ptr<detail::SpanState> span) {
  std::lock_guard lock(mu_);
  scope_.span = std::move(span);
}

void Hub::set_tag(std::string name, std::string value) {
  std::lock_guard lock(mu_);
  scope_.set_tag(std::move(name), std::move(value));
}

void Hub::add_breadcrumb(Breadcrumb crumb) {
  std::lock_guard lock(mu_);
  scope_.add_breadcrumb(std::move(crumb));
}

void Hub::capture_event(const telemetry::LogRecord& record) { client_->capture_event(record, scope()); }

void Hub::capture_log(const telemetry::LogRecord& record) {
  // Copies just the two fields a log record needs, under one lock so that they match, and spares
  // copying tags and breadcrumbs.
  std::shared_ptr<detail::SpanState> span;
  std::string trace_id;
  {
    std::lock_guard lock(mu_);
    span = scope_.span;
    trace_id = scope_.trace_id;
  }
  client_->capture_log(record, span, trace_id);
}

namespace detail {

void set_main_hub(std::shared_ptr<Hub> hub) { main_hub_cell().store(std::move(hub), std::memory_order_release); }

const std::shared_ptr<Hub>& bound_hub() { return thread_hub; }

void rebind_hub(std::shared_ptr<Hub> hub) { thread_hub = std::move(hub); }

// Bindings nest: with A bound, binding B saves A, and B's end brings A back. Since the slot is per
// thread, a binding must end on the thread that made it, and in reverse order.
HubBinding::HubBinding(std::shared_ptr<Hub> hub) : previous_(std::exchange(thread_hub, std::move(hub))) {}

HubBinding::~HubBinding() { thread_hub = std::move(previous_); }

}  // namespace detail
}  // namespace tracker
