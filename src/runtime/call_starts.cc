#include "runtime/call_starts.h"

namespace runtime {

asio::thread_pool& call_start_thread() {
  // Never destroyed, as the blocking pool: a release posted at exit finds it.
  static asio::thread_pool* thread = new asio::thread_pool(1);
  return *thread;
}

}  // namespace runtime
