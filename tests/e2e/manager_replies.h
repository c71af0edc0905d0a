// Answers the end-to-end tests queue on the test manager for the messages a
// session has waiting, shared so each test says only what its run is about.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "proto/workspace_manager.h"
#include "tests/support/fake_workspace_manager.h"

namespace e2e {

// A user's message as the manager stores it (user "user-1").
inline proto::Message user_message(std::string id, std::string content) {
  proto::Message m;
  m.set_id(std::move(id));
  m.set_role("user");
  m.set_content(std::move(content));
  m.set_user_id("user-1");
  return m;
}

// A GetPendingMessages answer holding `messages` in order.
inline test_support::Reply pending(std::vector<proto::Message> messages) {
  proto::SessionMessages answer;
  for (auto& m : messages) *answer.add_messages() = std::move(m);
  return test_support::Reply::message(answer);
}

}  // namespace e2e
