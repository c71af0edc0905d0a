// The libcurl multi handle of one io_context, driven by that context's loop:
// curl's sockets are watched with asio descriptors and its timeout with an
// asio timer. Each Transfer is one easy handle on it; its response (status,
// headers, body chunks) is handed to the task that awaits it.
//
// Lives on the loop: every method, callback and destructor runs on the loop
// thread. Used only by http::Client; other code speaks HTTP through it.
#pragma once

#include <curl/curl.h>

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "http/request.h"
#include "runtime/notify.h"

namespace http::detail {

class CurlMulti;

// What a transfer sends: text read in place, or a source read as curl asks
// for bytes; either is shared with the attempts after this one. Text is kept
// until the transfer ends; a source only until curl has read all of it and
// the response has begun (a model request's source holds copies of the
// history's tool answers, and the reply may stream on long after). Neither is
// sent by a GET.
struct OutgoingBody {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const BodySource> streamed;  // wins when set
};

// Limits of one transfer.
struct TransferLimits {
  std::chrono::milliseconds connect_timeout{0};  // 0: curl's default
  std::chrono::milliseconds total_timeout{0};    // 0: none
  std::chrono::milliseconds idle_timeout{0};     // 0: none
  size_t max_response_bytes = 0;                 // 0: none
};

class Transfer {
 public:
  // Body bytes buffered for the reader beyond which curl is paused until the
  // reader catches up, so a slow reader bounds our memory.
  static constexpr size_t kPauseThreshold = 1u << 20;

  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Waits until the status and headers are in or the transfer has ended.
  // Cancellable: a cancelled wait aborts the transfer.
  runtime::Task<void> wait_for_headers();
  // The next body chunk; nullopt at the end of the body; an error when the
  // transfer failed. Cancellable like wait_for_headers.
  runtime::Task<base::Result<std::optional<std::string>>> next_chunk();

  bool headers_done() const { return headers_done_; }
  bool ended() const { return ended_; }
  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // The failure of an ended transfer, when it failed.
  const std::optional<base::Error>& failure() const { return failure_; }
  // Whether the transfer ended before any response arrived.
  bool no_response() const { return ended_ && !headers_done_; }

  // Removes the transfer from the multi handle at once; the connection is
  // closed if the response was not complete. Idempotent.
  void abort();

  // Hands over a transfer whose reader wants no more of the body: the rest
  // is read and dropped, so that curl sees the body's end and keeps the
  // connection for the next request. A rest longer than kFinishBytes, or
  // one that takes longer than kFinishBound, ends the transfer as abort()
  // does.
  static constexpr size_t kFinishBytes = 64u << 10;
  static constexpr std::chrono::milliseconds kFinishBound{2000};
  static void finish_in_background(std::unique_ptr<Transfer> transfer);

 private:
  friend class CurlMulti;
  Transfer(std::shared_ptr<CurlMulti> multi, const asio::any_io_executor& ex);

  static size_t on_header(char* data, size_t size, size_t n, void* self);
  static size_t on_write(char* data, size_t size, size_t n, void* self);
  static size_t on_read(char* out, size_t size, size_t n, void* self);
  static int on_seek(void* self, curl_off_t offset, int origin);
  static int on_prereq(void* self, char* peer_ip, char* local_ip, int peer_port, int local_port);
  void on_done(CURLcode code);
  // Lets go of a streamed body once nothing can ask for it again: curl has
  // read all of it and the response has begun, so no rewind follows.
  void drop_sent_body();
  // Sends the request again on a connection of its own, after a reused one
  // was refused; false when curl would not take the handle back.
  bool restart_on_fresh_connection();
  void fail(base::Error error);
  // Whether the transfer ever had a connection to its peer (a reused one
  // counts).
  bool reached_peer() const;
  void arm_idle_timer();
  void touch();
  // Notes that this transfer's connection carries HTTP/2.
  void mark_multiplexed();

  std::shared_ptr<CurlMulti> multi_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  OutgoingBody body_;
  std::unique_ptr<BodyReader> body_reader_;  // reads body_.streamed, which outlives it
  uint64_t body_read_ = 0;                   // bytes handed to curl in the current pass
  uint64_t body_size_ = 0;                   // of body_.streamed, kept when it is dropped
  std::string url_for_errors_;
  TransferLimits limits_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  bool added_ = false;
  bool headers_done_ = false;
  bool ended_ = false;
  bool paused_ = false;
  bool finishing_ = false;      // handed to finish_in_background: its body is dropped
  bool refused_reuse_ = false;  // the reused connection offered was not clean
  bool restarted_ = false;      // sent again on a fresh connection once already
  size_t dropped_ = 0;
  int status_ = 0;
  Headers headers_;
  std::deque<std::string> chunks_;
  size_t buffered_ = 0;
  size_t received_ = 0;
  std::optional<base::Error> failure_;
  runtime::Notify changed_;
  asio::steady_timer idle_timer_;
  std::chrono::steady_clock::time_point last_activity_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  // The multi handle of the io_context that `ex` belongs to (also through a
  // run's step context), made on first use; null when `ex` is not an
  // io_context's executor.
  static std::shared_ptr<CurlMulti> of(const asio::any_io_executor& ex);

  explicit CurlMulti(asio::io_context& ctx);
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // Starts one request, whose body is `body` rather than the request's own.
  // Fails only when curl refuses the handle's options.
  base::Result<std::unique_ptr<Transfer>> start(const Request& request, OutgoingBody body,
                                                const TransferLimits& limits);

  // The io_context is going away: every transfer ends with an error and
  // every socket is handed back to curl.
  void shutdown();

 private:
  friend class Transfer;
  struct SocketWatch;
  struct OpenSocket;

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
  static int on_socket_opened(void* self, curl_socket_t fd, curlsocktype purpose);
  static int on_socket_closing(void* self, curl_socket_t fd);
  // The socket of curl's connection between these ends; CURL_SOCKET_BAD
  // when none is known.
  OpenSocket* socket_between(const char* peer_ip, int peer_port, int local_port);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  void arm(const std::shared_ptr<SocketWatch>& watch);
  void socket_action(curl_socket_t fd, int events);
  void collect_done();
  void remove(Transfer* t);
  // Destroys a transfer that finished in the background, on a later turn of
  // the loop (never inside curl's own calls).
  void forget_finished(Transfer* t);

  asio::io_context& ctx_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  uint64_t timer_generation_ = 0;
  bool shut_down_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  // Every socket curl holds open for this handle's transfers, in use or
  // idle in its cache.
  struct OpenSocket {
    curl_socket_t fd = CURL_SOCKET_BAD;
    // Both ends, looked up once the socket is first asked about (a
    // connected socket's ends do not change).
    int local_port = 0;
    std::string peer_host;
    int peer_port = 0;
    // HTTP/2: frames name their stream, and the peer may write (settings,
    // pings) to an idle connection; curl reads those itself.
    bool multiplexed = false;
  };
  std::unordered_map<curl_socket_t, OpenSocket> open_sockets_;
  std::unordered_set<Transfer*> transfers_;
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> finishing_;
};

}  // namespace http::detail
