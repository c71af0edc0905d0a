// One thread of its own for starting calls into a library that does its
// first I/O inline on the calling thread: a gRPC call writes its frames (and
// on loopback the kernel delivers them) before its start returns, which on
// the loop cost most of a short run's loop time. Unlike the blocking pool,
// nothing heavy queues ahead of a start here.
//
// Jobs run one at a time, in the order they were posted, so calls started
// one after another start in that order. A job must be short and must never
// block; it touches no loop state (results go back through the bridge).
// Created on first use (the manager client uses it when it is built, so the
// thread is running before its first call), never destroyed. Safe from any
// thread.
#pragma once

#include <asio/thread_pool.hpp>

namespace runtime {

asio::thread_pool& call_start_thread();

}  // namespace runtime
