// The workspace manager protocol as C++: the generated messages of package
// `agent`, reachable as `proto::Session`, `proto::Message` and so on. The
// client calls through gRPC's generic stub, so the generated service stub
// (workspace_manager.grpc.pb.h) is left to the code that serves it.
//
// Messages are plain values: copy them freely and use each from one thread at
// a time. Encode and decode through proto/codec.h, not the raw protobuf calls.
#pragma once

#include "proto/workspace_manager.pb.h"

namespace proto = ::agent;
