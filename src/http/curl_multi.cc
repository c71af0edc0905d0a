#include "http/curl_multi.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/utf8.h"
#include "runtime/step_context.h"
#include "telemetry/curl_log.h"
#include "telemetry/log.h"

namespace http::detail {
namespace {

const telemetry::Logger log{"agent::http"};

// Idle connections kept for reuse, across every peer of the loop.
constexpr long kMaxIdleConnections = 64;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Holds the multi handle of one io_context; the context shuts it down with
// itself.
class CurlMultiService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit CurlMultiService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::shared_ptr<CurlMulti> get(asio::io_context& ctx) {
    std::lock_guard lock(mu_);
    if (!multi_) multi_ = std::make_shared<CurlMulti>(ctx);
    return multi_;
  }

 private:
  void shutdown() override {
    std::shared_ptr<CurlMulti> multi;
    {
      std::lock_guard lock(mu_);
      multi = std::move(multi_);
    }
    if (multi) multi->shutdown();
  }

  std::mutex mu_;
  std::shared_ptr<CurlMulti> multi_;
};

asio::execution_context::id CurlMultiService::id;

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The failure text of a curl result, in the words the public error texts
// look for ("connection refused", "timed out", "could not resolve host").
std::string describe(CURLcode code, long os_errno, const char* errbuf) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "could not resolve host";
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return "connection refused";
      return "error trying to connect";
    case CURLE_OPERATION_TIMEDOUT: return "timed out";
    case CURLE_GOT_NOTHING: return "connection closed before a response arrived";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return "connection closed before the response was complete";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return "invalid url";
    default: break;
  }
  std::string text = curl_easy_strerror(code);
  if (errbuf != nullptr && errbuf[0] != '\0') text += " (" + base::make_valid_utf8(errbuf) + ")";
  return text;
}

// Whether a connection has anything to read, or has reached its end. Asked
// of a kept connection just before a request goes out on it: whatever the
// peer wrote while the connection sat idle answers no request of ours, and
// read as the reply it would hand one request's answer to the next.
bool holds_unread_input(curl_socket_t fd) {
  char byte = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return true;  // a byte, or the peer's end
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;  // a failed socket is no better
  }
}

// The port of a socket address, and its host as curl writes it.
bool address_parts(const sockaddr_storage& address, std::string* host, int* port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    *port = ntohs(in.sin_port);
    if (host != nullptr && ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return false;
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    *port = ntohs(in6.sin6_port);
    if (host != nullptr && ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) == nullptr) return false;
  } else {
    return false;
  }
  if (host != nullptr) *host = text;
  return true;
}

}  // namespace

struct CurlMulti::SocketWatch {
  SocketWatch(const asio::any_io_executor& ex, curl_socket_t s) : fd(s), descriptor(ex) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

// ---- CurlMulti ----

std::shared_ptr<CurlMulti> CurlMulti::of(const asio::any_io_executor& ex) {
  asio::io_context* ctx = runtime::io_context_of(ex);
  if (ctx == nullptr) return nullptr;
  return asio::use_service<CurlMultiService>(*ctx).get(*ctx);
}

CurlMulti::CurlMulti(asio::io_context& ctx) : ctx_(ctx), timer_(ctx) {
  global_init_once();
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // Curl sizes its cache of idle connections by the transfers running, so
  // after a batch of requests ends most of its connections would be closed
  // and the next batch would open them again.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
}

CurlMulti::~CurlMulti() {
  shutdown();
  // Closes cached connections; their sockets were handed back already.
  curl_multi_cleanup(multi_);
}

void CurlMulti::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // Aborting a transfer removes it from the set.
  while (!transfers_.empty()) (*transfers_.begin())->abort();
  // Their transfers hold the multi handle: dropping them ends the cycle.
  auto finishing = std::move(finishing_);
  finishing.clear();
  for (auto& [fd, watch] : sockets_) {
    watch->closed = true;
    watch->descriptor.release();  // curl owns the descriptor and closes it
  }
  sockets_.clear();
  timer_.cancel();
}

base::Result<std::unique_ptr<Transfer>> CurlMulti::start(const Request& request, OutgoingBody body,
                                                         const TransferLimits& limits) {
  if (shut_down_) return base::fail("http client: the event loop is shutting down");
  std::unique_ptr<Transfer> t(new Transfer(shared_from_this(), ctx_.get_executor()));
  t->easy_ = curl_easy_init();
  if (t->easy_ == nullptr) return base::fail("http client: could not create a transfer");
  t->url_for_errors_ = url_for_display(request.url);
  t->limits_ = limits;
  t->body_ = std::move(body);
  CURL* e = t->easy_;

  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PRIVATE, t.get()));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf_));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get()));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get()));
  // Only the web: a base URL from the environment must not reach files or
  // other protocols curl happens to speak.
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L));
  // The sockets are known by their ends, so that a kept connection can be
  // looked at before a request goes out on it.
  set(curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &CurlMulti::on_socket_opened));
  set(curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this));
  set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::on_socket_closing));
  set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this));
  set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq));
  set(curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get()));
  if (limits.connect_timeout.count() > 0) {
    set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count())));
  }
  if (limits.total_timeout.count() > 0) {
    set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count())));
  }
  if (request.method == "GET") {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  } else {
    if (request.method == "POST") {
      set(curl_easy_setopt(e, CURLOPT_POST, 1L));
    } else {
      set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    }
    if (t->body_.streamed) {
      // The exact length goes ahead as Content-Length; the bytes follow as
      // curl asks for them, and a rewind (a request repeated on a fresh
      // connection) reads the source again from the start.
      t->body_reader_ = t->body_.streamed->open();
      t->body_size_ = t->body_.streamed->size();
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_size_)));
      set(curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read));
      set(curl_easy_setopt(e, CURLOPT_READDATA, t.get()));
      set(curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek));
      set(curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get()));
    } else {
      static const std::string kNoBody;
      const std::string& text = t->body_.text ? *t->body_.text : kNoBody;
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size())));
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, text.data()));
    }
  }
  for (const auto& h : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(t->header_list_, line.c_str());
    if (next == nullptr) return base::fail("http client: out of memory for headers");
    t->header_list_ = next;
  }
  // No "Expect: 100-continue" round trip before large bodies.
  t->header_list_ = curl_slist_append(t->header_list_, "Expect:");
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list_));
  if (!ok) return base::fail("http client: curl refused the request options for " + t->url_for_errors_);
  telemetry::attach_curl_debug(e);

  if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
    return base::fail("http client: curl refused the transfer for " + t->url_for_errors_);
  }
  t->added_ = true;
  transfers_.insert(t.get());
  t->touch();
  t->arm_idle_timer();
  return t;
}

int CurlMulti::on_socket(CURL* /*easy*/, curl_socket_t fd, int what, void* self, void* /*socket_data*/) {
  auto* m = static_cast<CurlMulti*>(self);
  auto it = m->sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it != m->sockets_.end()) {
      it->second->closed = true;
      it->second->descriptor.release();  // hands the descriptor back before curl closes it
      m->sockets_.erase(it);
    }
    return 0;
  }
  if (m->shut_down_) return 0;
  if (it == m->sockets_.end()) {
    auto watch = std::make_shared<SocketWatch>(m->ctx_.get_executor(), fd);
    asio::error_code ec;
    watch->descriptor.assign(fd, ec);
    if (ec) {
      log.warn("could not watch a connection of the http client", {{"error", ec.message()}});
      return -1;  // curl fails the transfers of this socket
    }
    it = m->sockets_.emplace(fd, std::move(watch)).first;
  }
  it->second->wanted = what;
  m->arm(it->second);
  return 0;
}

int CurlMulti::on_socket_opened(void* self, curl_socket_t fd, curlsocktype /*purpose*/) {
  static_cast<CurlMulti*>(self)->open_sockets_[fd] = OpenSocket{.fd = fd};
  return CURL_SOCKOPT_OK;
}

int CurlMulti::on_socket_closing(void* self, curl_socket_t fd) {
  static_cast<CurlMulti*>(self)->open_sockets_.erase(fd);
  return ::close(fd);
}

CurlMulti::OpenSocket* CurlMulti::socket_between(const char* peer_ip, int peer_port, int local_port) {
  for (auto& [fd, open] : open_sockets_) {
    if (open.local_port == 0) {
      sockaddr_storage own{};
      sockaddr_storage peer{};
      socklen_t own_length = sizeof own;
      socklen_t peer_length = sizeof peer;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) != 0 ||
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
        continue;  // not connected yet: asked again next time
      }
      int port = 0;
      if (!address_parts(own, nullptr, &port) || !address_parts(peer, &open.peer_host, &open.peer_port)) continue;
      open.local_port = port;
    }
    // One local port may serve connections to different peers.
    if (open.local_port == local_port && open.peer_port == peer_port && open.peer_host == peer_ip) return &open;
  }
  return nullptr;
}

void CurlMulti::arm(const std::shared_ptr<SocketWatch>& watch) {
  std::weak_ptr<CurlMulti> weak = weak_from_this();
  if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read, [weak, watch](const asio::error_code& ec) {
      watch->reading = false;
      auto m = weak.lock();
      if (!m || watch->closed || ec == asio::error::operation_aborted) return;
      m->socket_action(watch->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
      if (!watch->closed) m->arm(watch);
    });
  }
  if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write, [weak, watch](const asio::error_code& ec) {
      watch->writing = false;
      auto m = weak.lock();
      if (!m || watch->closed || ec == asio::error::operation_aborted) return;
      m->socket_action(watch->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
      if (!watch->closed) m->arm(watch);
    });
  }
}

int CurlMulti::on_timer(CURLM* /*multi*/, long timeout_ms, void* self) {
  auto* m = static_cast<CurlMulti*>(self);
  const uint64_t generation = ++m->timer_generation_;
  if (timeout_ms < 0 || m->shut_down_) {
    m->timer_.cancel();
    return 0;
  }
  m->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  std::weak_ptr<CurlMulti> weak = m->weak_from_this();
  m->timer_.async_wait([weak, generation](const asio::error_code& ec) {
    auto multi = weak.lock();
    if (!multi || ec == asio::error::operation_aborted || generation != multi->timer_generation_) return;
    multi->socket_action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void CurlMulti::socket_action(curl_socket_t fd, int events) {
  if (shut_down_) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  collect_done();
}

void CurlMulti::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    const CURLcode code = msg->data.result;
    if (t != nullptr) t->on_done(code);
  }
}

void CurlMulti::remove(Transfer* t) {
  curl_multi_remove_handle(multi_, t->easy_);
  transfers_.erase(t);
}

void CurlMulti::forget_finished(Transfer* t) {
  asio::post(ctx_, [weak = weak_from_this(), t] {
    if (auto multi = weak.lock()) multi->finishing_.erase(t);
  });
}

// ---- Transfer ----

Transfer::Transfer(std::shared_ptr<CurlMulti> multi, const asio::any_io_executor& ex)
    : multi_(std::move(multi)), idle_timer_(ex) {}

Transfer::~Transfer() {
  abort();
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(header_list_);
}

void Transfer::abort() {
  if (added_) {
    added_ = false;
    multi_->remove(this);
  }
  idle_timer_.cancel();
  if (!ended_) {
    ended_ = true;
    if (!failure_) failure_ = base::Error("http client: request to " + url_for_errors_ + " was aborted");
    changed_.notify_one();
  }
}

void Transfer::finish_in_background(std::unique_ptr<Transfer> transfer) {
  if (!transfer || transfer->ended_ || !transfer->added_ || transfer->multi_->shut_down_) return;
  Transfer* t = transfer.get();
  t->finishing_ = true;
  t->chunks_.clear();
  t->buffered_ = 0;
  t->multi_->finishing_.emplace(t, std::move(transfer));
  if (t->paused_) {
    t->paused_ = false;
    curl_easy_pause(t->easy_, CURLPAUSE_CONT);
  }
  // The pause may have let curl run the transfer to its end.
  if (t->ended_) return;
  t->idle_timer_.cancel();
  t->idle_timer_.expires_after(kFinishBound);
  std::weak_ptr<char> alive = t->alive_;
  t->idle_timer_.async_wait([t, alive](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted || alive.expired() || t->ended_) return;
    t->abort();
    t->multi_->forget_finished(t);
  });
}

void Transfer::fail(base::Error error) {
  if (!failure_) failure_ = std::move(error);
  abort();
}

void Transfer::mark_multiplexed() {
  char* peer_ip = nullptr;
  long peer_port = 0;
  long local_port = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &peer_ip) != CURLE_OK || peer_ip == nullptr ||
      curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &peer_port) != CURLE_OK ||
      curl_easy_getinfo(easy_, CURLINFO_LOCAL_PORT, &local_port) != CURLE_OK) {
    return;
  }
  if (CurlMulti::OpenSocket* open =
          multi_->socket_between(peer_ip, static_cast<int>(peer_port), static_cast<int>(local_port))) {
    open->multiplexed = true;
  }
}

void Transfer::touch() { last_activity_ = std::chrono::steady_clock::now(); }

void Transfer::arm_idle_timer() {
  if (limits_.idle_timeout.count() <= 0 || ended_) return;
  idle_timer_.expires_at(last_activity_ + limits_.idle_timeout);
  // The wait may complete after the transfer is gone: the token tells.
  std::weak_ptr<char> alive = alive_;
  idle_timer_.async_wait([this, alive](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted || alive.expired() || ended_) return;
    // A reader that has not taken what we hold is not the server's silence.
    if (paused_) touch();
    if (std::chrono::steady_clock::now() - last_activity_ >= limits_.idle_timeout) {
      fail(base::Error("http client: request to " + url_for_errors_ + " timed out after " +
                       std::to_string(limits_.idle_timeout.count()) + " ms without data"));
      return;
    }
    arm_idle_timer();
  });
}

size_t Transfer::on_header(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t total = size * n;
  t->touch();
  if (t->headers_done_) return total;  // trailers
  const std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    if (line.starts_with("HTTP/2") || line.starts_with("HTTP/3")) t->mark_multiplexed();
    t->headers_.clear();  // a new block: after an interim 1xx, the real one
    return total;
  }
  const std::string_view trimmed = trim_line(line);
  if (trimmed.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return total;
    t->status_ = static_cast<int>(code);
    t->headers_done_ = true;
    t->drop_sent_body();
    t->changed_.notify_one();
    return total;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers_.empty()) {
    t->headers_.back().value += " ";
    t->headers_.back().value += trimmed;
    return total;
  }
  const size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return total;
  t->headers_.push_back(Header{base::to_lower_ascii(trim_line(trimmed.substr(0, colon))),
                               std::string(trim_line(trimmed.substr(colon + 1)))});
  return total;
}

size_t Transfer::on_write(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t total = size * n;
  if (t->failure_) return 0;
  t->touch();
  if (t->finishing_) {
    t->dropped_ += total;
    return t->dropped_ > kFinishBytes ? 0 : total;  // short: curl ends the transfer
  }
  if (!t->headers_done_) {
    long code = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
    t->status_ = static_cast<int>(code);
    t->headers_done_ = true;
    t->drop_sent_body();
  }
  if (t->limits_.max_response_bytes > 0 && t->received_ + total > t->limits_.max_response_bytes) {
    // Returning short makes curl end the transfer; on_done keeps this text.
    t->failure_ = base::Error("http client: response body from " + t->url_for_errors_ + " exceeds " +
                              std::to_string(t->limits_.max_response_bytes) + " bytes");
    return 0;
  }
  if (t->buffered_ >= kPauseThreshold) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // curl keeps the bytes and offers them again
  }
  t->chunks_.emplace_back(data, total);
  t->buffered_ += total;
  t->received_ += total;
  t->changed_.notify_one();
  return total;
}

size_t Transfer::on_read(char* out, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const uint64_t total = t->body_size_;
  if (t->body_read_ >= total || !t->body_reader_) return 0;
  // Never more than the length announced, whatever the source would give.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size * n, total - t->body_read_));
  const size_t got = t->body_reader_->read(out, want);
  if (got == 0) {
    if (!t->failure_) {
      t->failure_ =
          base::Error("http client: the request body for " + t->url_for_errors_ + " did not have the length announced");
    }
    return CURL_READFUNC_ABORT;
  }
  t->body_read_ += got;
  t->touch();
  // A response that began before the upload ended (an early answer).
  if (t->headers_done_) t->drop_sent_body();
  return got;
}

int Transfer::on_seek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(self);
  const uint64_t total = t->body_size_;
  if (!t->body_.streamed || origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > total) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  // Curl rewinds to the start in practice; any other offset is reached by
  // reading up to it.
  t->body_reader_ = t->body_.streamed->open();
  t->body_read_ = 0;
  char scratch[16 * 1024];
  while (t->body_read_ < static_cast<uint64_t>(offset)) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof scratch, offset - t->body_read_));
    const size_t got = t->body_reader_->read(scratch, want);
    if (got == 0) return CURL_SEEKFUNC_FAIL;
    t->body_read_ += got;
  }
  return CURL_SEEKFUNC_OK;
}

int Transfer::on_prereq(void* self, char* peer_ip, char* /*local_ip*/, int peer_port, int local_port) {
  auto* t = static_cast<Transfer*>(self);
  long opened = 0;
  if (curl_easy_getinfo(t->easy_, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK && opened > 0) {
    return CURL_PREREQFUNC_OK;  // a connection of this request's own
  }
  // A kept connection: nothing may wait on it, or the reply read next would
  // not be this request's. Curl checks it only for its end.
  if (const CurlMulti::OpenSocket* open = t->multi_->socket_between(peer_ip, peer_port, local_port)) {
    if (open->multiplexed) return CURL_PREREQFUNC_OK;
    if (!holds_unread_input(open->fd)) return CURL_PREREQFUNC_OK;
  }
  log.debug("not reusing a kept connection that received data while idle", {{"url", t->url_for_errors_}});
  // Curl closes the connection when this transfer ends, so no later request
  // is offered it either; on_done sends the request again.
  t->refused_reuse_ = true;
  curl_easy_setopt(t->easy_, CURLOPT_FORBID_REUSE, 1L);
  return CURL_PREREQFUNC_ABORT;
}

void Transfer::drop_sent_body() {
  if (!body_.streamed || body_read_ < body_size_) return;
  body_reader_.reset();
  body_.streamed.reset();
}

bool Transfer::restart_on_fresh_connection() {
  restarted_ = true;
  refused_reuse_ = false;
  curl_multi_remove_handle(multi_->multi_, easy_);
  curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 0L);
  curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
  if (body_.streamed) {
    body_reader_ = body_.streamed->open();
    body_read_ = 0;
  }
  errbuf_[0] = '\0';
  if (curl_multi_add_handle(multi_->multi_, easy_) != CURLM_OK) {
    added_ = false;
    multi_->transfers_.erase(this);
    return false;
  }
  return true;
}

void Transfer::on_done(CURLcode code) {
  // Nothing was sent on the connection refused: the request goes out again,
  // once, on a connection opened for it.
  if (code == CURLE_ABORTED_BY_CALLBACK && refused_reuse_ && !restarted_ && !failure_ && added_ &&
      restart_on_fresh_connection()) {
    return;
  }
  if (added_) {
    added_ = false;
    multi_->remove(this);
  }
  idle_timer_.cancel();
  if (code != CURLE_OK && !failure_) {
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    // A time-out before any connection was made says so: callers that can
    // find their peer elsewhere (a restarted local host) tell it apart from
    // a slow answer.
    const bool never_connected = code == CURLE_OPERATION_TIMEDOUT && !reached_peer();
    failure_ =
        base::Error("http client: request to " + url_for_errors_ + " failed: " +
                    (never_connected ? std::string("timed out while connecting") : describe(code, os_errno, errbuf_)));
  }
  if (code == CURLE_OK && !headers_done_) {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    status_ = static_cast<int>(status);
    headers_done_ = status != 0;
  }
  ended_ = true;
  changed_.notify_one();
  if (finishing_) multi_->forget_finished(this);
}

bool Transfer::reached_peer() const {
  if (headers_done_ || status_ != 0) return true;
  // A reused connection has no connect time of its own, so the connect time
  // alone cannot tell; a request sent, or a transfer that got as far as
  // sending, had its connection.
  long request_bytes = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &request_bytes) == CURLE_OK && request_bytes > 0) return true;
  for (CURLINFO stage : {CURLINFO_CONNECT_TIME_T, CURLINFO_PRETRANSFER_TIME_T}) {
    curl_off_t at = 0;
    if (curl_easy_getinfo(easy_, stage, &at) == CURLE_OK && at > 0) return true;
  }
  return false;
}

runtime::Task<void> Transfer::wait_for_headers() {
  while (!headers_done_ && !ended_) {
    try {
      co_await changed_.wait();
    } catch (const asio::system_error&) {
      abort();
      throw;
    }
  }
}

runtime::Task<base::Result<std::optional<std::string>>> Transfer::next_chunk() {
  for (;;) {
    if (!chunks_.empty()) {
      std::string chunk = std::move(chunks_.front());
      chunks_.pop_front();
      buffered_ -= chunk.size();
      if (paused_ && !ended_ && buffered_ < kPauseThreshold) {
        paused_ = false;
        touch();
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      co_return std::optional<std::string>(std::move(chunk));
    }
    if (ended_) {
      if (failure_) co_return std::unexpected(*failure_);
      co_return std::optional<std::string>();
    }
    try {
      co_await changed_.wait();
    } catch (const asio::system_error&) {
      abort();
      throw;
    }
  }
}

}  // namespace http::detail
