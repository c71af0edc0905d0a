// The workspace manager protocol as C++: the generated messages and service
// stub of package `agent`, reachable as `proto::Session`, `proto::Message`,
// `proto::WorkspaceManager::Stub` and so on.
//
// Messages are plain values: copy them freely and use each from one thread at
// a time. Encode and decode through proto/codec.h, not the raw protobuf calls.
#pragma once

#include "proto/workspace_manager.grpc.pb.h"
#include "proto/workspace_manager.pb.h"

namespace proto = ::agent;
