// serve_control_lines: the host control loop proper. On the calling (main)
// thread it reads control lines with blocking reads, skips what is not a
// command (with a warning), and hands each command to the event loop,
// waiting until it is finished before reading the next line; a git status,
// which only starts a task nobody awaits, is handed over without waiting.
// The loop takes the commands in arrival order either way. Returns at end of
// input or after a read failure; the caller then flushes and exits (its
// next block_on comes after every command handed over).
//
// Call from the main thread only, never from the loop thread.
#pragma once

#include "main/control_targets.h"
#include "main/line_reader.h"
#include "runtime/loop.h"

namespace stdin_agent {

void serve_control_lines(runtime::EventLoop& loop, LineReader& input, ControlTargets& targets);

}  // namespace stdin_agent
