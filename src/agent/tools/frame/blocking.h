// The file tools' way onto the blocking pool: the job's value, or the text of
// the failure when the job threw or the wait was cancelled (which the tools
// report in their own words). Awaited on the loop.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "runtime/blocking.h"
#include "runtime/task.h"

namespace agent::tools {

template <class F, class R = std::invoke_result_t<F&>>
runtime::Task<base::Result<R>> run_blocking(F fn) {
  try {
    auto job = runtime::on_blocking_pool(std::move(fn));
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    co_return base::fail(std::string(e.what()));
  }
}

}  // namespace agent::tools
