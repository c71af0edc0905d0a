#include "manager/channel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpc/support/sync.h>
#include <grpcpp/create_channel.h>

// gRPC takes a socket mutator through ChannelArguments but does not install
// the header that defines one. These declarations repeat the library's own
// (src/core/lib/iomgr/socket_mutator.h), whose layout has been stable since
// the mutator gained mutate_fd_2; the symbols come from libgrpc.
typedef enum {
  GRPC_FD_CLIENT_CONNECTION_USAGE,
  GRPC_FD_SERVER_LISTENER_USAGE,
  GRPC_FD_SERVER_CONNECTION_USAGE,
} grpc_fd_usage;

typedef struct {
  int fd;
  grpc_fd_usage usage;
} grpc_mutate_socket_info;

struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator);
};

struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};

void grpc_socket_mutator_init(grpc_socket_mutator* mutator, const grpc_socket_mutator_vtable* vtable);

namespace manager::client {

namespace {

// Reconnect quickly after the manager restarts: the retrying call waits at
// most 1.75 s in all, so a back-off beyond a second would outlast it.
constexpr int kInitialReconnectBackoffMs = 100;
constexpr int kMaxReconnectBackoffMs = 1000;
// gRPC reads the "minimum reconnect back-off" as the shortest time it gives a
// connection attempt; keep its generous default so a slow TLS handshake is
// not cut short.
constexpr int kMinConnectTimeoutMs = 20'000;

struct KeepAliveMutator {
  grpc_socket_mutator base;  // first, so the library's pointer is ours
};

bool mutate_fd_2(const grpc_mutate_socket_info* info, grpc_socket_mutator*) {
  if (info->usage != GRPC_FD_CLIENT_CONNECTION_USAGE) return true;
  return enable_tcp_keepalive(info->fd);
}

bool mutate_fd(int fd, grpc_socket_mutator*) { return enable_tcp_keepalive(fd); }

int compare(grpc_socket_mutator* a, grpc_socket_mutator* b) { return a < b ? -1 : (a > b ? 1 : 0); }

void destroy(grpc_socket_mutator* mutator) { delete reinterpret_cast<KeepAliveMutator*>(mutator); }

const grpc_socket_mutator_vtable kKeepAliveVtable{mutate_fd, compare, destroy, mutate_fd_2};

}  // namespace

bool enable_tcp_keepalive(int fd) {
  const int on = 1;
  const int idle = kKeepAliveIdleSecs;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return false;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0;
}

grpc::ChannelArguments channel_arguments() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  // Accept identity only, so the manager never compresses an answer.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1u << GRPC_COMPRESS_NONE);
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kMinConnectTimeoutMs);

  auto* mutator = new KeepAliveMutator;
  grpc_socket_mutator_init(&mutator->base, &kKeepAliveVtable);
  args.SetSocketMutator(&mutator->base);  // the arguments own it from here
  return args;
}

std::shared_ptr<grpc::Channel> create_lazy_channel(const Endpoint& endpoint) {
  return grpc::CreateCustomChannel(endpoint.target, endpoint.credentials, channel_arguments());
}

}  // namespace manager::client
