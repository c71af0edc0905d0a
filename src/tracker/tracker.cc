/*
 * Ties the tracker's lifetime to a guard. init() takes the tracking decision and either logs why
 * it is off or hands the options to start_tracking(), which builds the client, installs a main hub
 * around it and returns the guard that owns the shutdown. Guard and hub share the client, so
 * release() has to detach the hub as well as close the client.
 */
#include "tracker/tracker.h"

#include "base/secrets.h"
#include "telemetry/log.h"
#include "tracker/sentry_trace.h"
#include "tracker/tracker_client_options.h"
#include "tracker/tracker_hub.h"

namespace tracker {
namespace {

const telemetry::Logger log{"agent::telemetry"};

constexpr std::string_view kVariant = "local";

}  // namespace

TrackerGuard& TrackerGuard::operator=(TrackerGuard&& other) noexcept {
  if (this != &other) {
    // The client held so far is flushed and closed before it is replaced; plain assignment would
    // drop the pointer without stopping it.
    release();
    client_ = std::move(other.client_);
  }
  return *this;
}

void TrackerGuard::release() {
  // A moved-from guard holds null, so its destructor does nothing.
  if (!client_) return;
  // New reports stop first, then what is queued gets its bounded chance.
  if (const auto main = Hub::main(); main && main->client() == client_) detail::set_main_hub(nullptr);
  // Flushing has to come before close(), which takes away the transport that flush() waits on.
  client_->flush(client_->flush_timeout());
  client_->close();
  client_.reset();
}

TrackerGuard start_tracking(TrackerOptions options, const base::Clock& clock, TrackerClient::Delivery delivery) {
  // Copied now because `options` is moved into the client below, while the tags and the log line
  // still need these values.
  const std::string environment = options.environment;
  const std::string release = options.release;
  const std::optional<std::string> company_id = options.company_id;
  // Every report carries them whole, whatever a server's configuration holds.
  base::register_sent_in_full(environment);
  base::register_sent_in_full(release);
  if (company_id) base::register_sent_in_full(*company_id);

  auto client = std::make_shared<TrackerClient>(client_options(std::move(options), clock), delivery);
  Scope scope;
  scope.trace_id = new_trace_id();
  scope.set_tag("agent.variant", std::string(kVariant));
  if (company_id) scope.set_tag("company_id", *company_id);
  detail::set_main_hub(std::make_shared<Hub>(client, std::move(scope)));

  log.info("sentry initialized", {{"environment", environment}, {"release", release}, {"variant", kVariant}});
  return TrackerGuard(std::move(client));
}

std::optional<TrackerGuard> init() {
  auto decision = decide_tracking();
  if (auto* disabled = std::get_if<Disabled>(&decision)) {
    log_disabled(*disabled);
    return std::nullopt;
  }
  return start_tracking(std::move(std::get<TrackerOptions>(decision)));
}

}  // namespace tracker
