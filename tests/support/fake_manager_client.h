// A workspace manager client pointed at a FakeWorkspaceManager, as the suites
// set one up: a lazy plain channel and no sleep between attempts, so retry
// tests run at once. The caller still sets SECURE=0 for the plain channel.
// Throws std::runtime_error when the client cannot be made (a bad token).
#pragma once

#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/duration.h"
#include "manager/client.h"
#include "runtime/task.h"
#include "tests/support/fake_workspace_manager.h"

namespace test_support {

inline runtime::Task<void> no_retry_wait(base::Nanos) { co_return; }

inline manager::WorkspaceManagerClient fake_manager_client(const FakeWorkspaceManager& fake,
                                                           std::string_view token = "tok-1",
                                                           manager::client::ClientOptions options = {}) {
  options.retry_sleep = no_retry_wait;
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(fake.address(), token, std::move(options));
  if (!client) throw std::runtime_error("client of the fake manager: " + client.error().to_string());
  return std::move(*client);
}

}  // namespace test_support
