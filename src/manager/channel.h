// The one channel to the workspace manager: connects on the first request,
// reconnects by itself, and is configured as this client needs (no proxy, no
// built-in retries or service config, no compression, 32 MiB messages both
// ways, TCP keep-alive after 30 s idle, short reconnect back-off).
//
// The channel is safe from any thread; every call shares it.
#pragma once

#include <memory>

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "manager/endpoint.h"

namespace manager::client {

inline constexpr int kMaxMessageBytes = 32 * 1024 * 1024;
inline constexpr int kKeepAliveIdleSecs = 30;

// The arguments of the channel, socket mutator included.
grpc::ChannelArguments channel_arguments();

// Turns on TCP keep-alive with the idle time above; what the socket mutator
// does to every client socket. False when the socket refuses.
bool enable_tcp_keepalive(int fd);

// No I/O happens here: the first request connects.
std::shared_ptr<grpc::Channel> create_lazy_channel(const Endpoint& endpoint);

}  // namespace manager::client
