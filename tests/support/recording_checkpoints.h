// A pause checkpoint store for the card tools' tests: it keeps what was
// written and cleared, can be told to fail its writes, and calls `on_write`
// first when one is set. Lives on the test's loop; not thread-safe.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/tools/frame/card_pause.h"

namespace test_support {

class RecordingCheckpoints final : public agent::tools::PauseCheckpoints {
 public:
  runtime::Task<base::Result<void>> write(agent::tools::PausedCall call) override {
    if (on_write) on_write();
    written.push_back(std::move(call));
    if (fail_writes) co_return base::fail("disk full");
    co_return base::Result<void>{};
  }
  runtime::Task<void> clear(std::string session_id) override {
    cleared.push_back(std::move(session_id));
    co_return;
  }
  std::vector<agent::tools::PausedCall> written;
  std::vector<std::string> cleared;
  bool fail_writes = false;
  std::function<void()> on_write;
};

}  // namespace test_support
