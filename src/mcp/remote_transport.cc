/*
 * Sends MCP requests as HTTP POSTs and turns each reply into the request's result or one failure
 * text. connect merges the configured headers over the defaults and runs initialize; afterwards
 * rpc, directly or under call_tool, hands its request to post and the response to read_result.
 * read_result takes the event-stream or the JSON path and also takes over a session id the reply
 * carries. Concurrent tasks share session_id_, protocol_version_ and next_id_, which may change
 * across a co_await, so rpc keeps its own copy of the id it sent. init_lock_ lets one renewal run
 * at a time.
 */
#include "mcp/remote_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/utf8.h"
#include "http/sse_parser.h"
#include "mcp/protocol.h"
#include "telemetry/log.h"

namespace mcp {
namespace {

const telemetry::Logger log{"agent::tools::mcp::remote_http"};

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kEventStream = "text/event-stream";
constexpr std::string_view kAcceptBoth = "application/json, text/event-stream";
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
constexpr std::string_view kTooLarge = "MCP remote response is larger than 32 MB";
// Of an answer we do not read (the initialized notification's), no more than
// this is drained before the exchange is dropped.
constexpr size_t kDrainBytes = 64u << 10;

// The sizes are compared first because std::equal is given no end for `b` and would read past a
// shorter one. The casts matter too: std::tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Only `text` is lowered, so `part` has to be in lower case already, as kJson and kEventStream
// are.
bool icontains(std::string_view text, std::string_view part) {
  return base::to_lower_ascii(text).find(part) != std::string::npos;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Printable ASCII and tabs only: the bytes a header value we take over may hold.
bool is_plain_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool accept_carries_both(std::string_view value) { return icontains(value, kJson) && icontains(value, kEventStream); }

// Without a ';' find gives npos and substr takes the whole value. "Application/JSON;
// charset=utf-8" is cut to "Application/JSON" and matches.
bool content_type_is_json(std::string_view value) {
  const std::string_view media = base::trim(value.substr(0, value.find(';')));
  return iequals(media, kJson);
}

// A message read from answer bytes, copied only when they must be made valid
// UTF-8 first: an answer may be tens of megabytes.
base::Result<base::Json> parse_answer(std::string_view bytes) {
  if (base::is_valid_utf8(bytes)) return parse_message(bytes);
  return parse_message(base::make_valid_utf8(bytes));
}

// The event data, when it is the answer to `id`.
std::optional<base::Json> answer_event(std::string_view data, int64_t id) {
  // Blank data and data that does not parse are skipped, not reported: the stream may still bring
  // the answer in a later event.
  if (base::trim(data).empty()) return std::nullopt;
  auto message = parse_answer(data);
  if (!message || !message->is_object()) return std::nullopt;
  // A request coming from the server has an id of its own that may equal ours; without "result" or
  // "error" it is not taken for the answer.
  if (!message->contains("result") && !message->contains("error")) return std::nullopt;
  if (answer_id(*message) != id) return std::nullopt;
  return std::move(*message);
}

// Reads event-stream bytes as they arrive until the answer to one request.
class SseAnswer {
 public:
  explicit SseAnswer(int64_t id) : id_(id), parser_(kMaxMessageBytes) {}

  // Consumes the next bytes; the answer once it has come.
  base::Result<std::optional<base::Json>> feed(std::string_view bytes) {
    std::optional<base::Json> found;
    auto fed = parser_.feed(bytes, [&](http::SseEvent& event) {
      // The first match is kept. The parser still hands over the remaining events of the same
      // bytes, and they are ignored.
      if (!found) found = answer_event(event.data, id_);
    });
    if (!fed) return std::unexpected(std::move(fed.error()));
    return found;
  }
  // The end of the body: data not yet ended by a blank line counts as an event.
  base::Result<std::optional<base::Json>> finish() { return feed("\n\n"); }

 private:
  int64_t id_;
  http::SseParser parser_;
};

// The result, moved out of the message.
base::Result<base::Json> message_result(base::Json& message) {
  // "error" is looked at before "result", so a message holding both fails. A null result is a
  // result all the same; a message that is no object, such as [1], falls through to the last line.
  if (message.is_object()) {
    if (auto e = message.find("error"); e != message.end()) return base::fail(error_text(*e));
    if (auto r = message.find("result"); r != message.end()) return std::move(*r);
  }
  return base::fail("MCP remote response missing result");
}

runtime::Task<void> drain_and_drop(http::Response response) {
  size_t read = 0;
  // The count is checked before each read, so the total may pass kDrainBytes by one chunk. A read
  // failure ends the draining just as the end of the body does.
  while (read <= kDrainBytes) {
    auto chunk = co_await response.next_chunk();
    if (!chunk || !*chunk) co_return;
    read += (*chunk)->size();
  }
}

}  // namespace

base::Result<http::Headers> remote_headers(const std::map<std::string, std::string>& configured,
                                           std::vector<std::string>* replaced) {
  http::Headers headers = {{"Content-Type", std::string(kJson)}, {"Accept", std::string(kAcceptBoth)}};
  for (const auto& [name, value] : configured) {
    // The empty name needs its own test, since all_of is true for an empty range. "X Key" fails on
    // the space.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return is_token_char(c); })) {
      return base::fail("invalid MCP header name '" + name + "': not a valid HTTP header name");
    }
    // A line break inside a value could start another header line, so control bytes are refused.
    // Bytes from 0x80 up are let through here, unlike in is_plain_header_text.
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        return base::fail("invalid MCP header value for '" + name + "': contains a control character");
      }
    }
    const bool is_accept = iequals(name, "Accept");
    const bool is_content_type = iequals(name, "Content-Type");
    if ((is_accept && !accept_carries_both(value)) || (is_content_type && !content_type_is_json(value))) {
      if (replaced != nullptr) replaced->push_back(name);
      // Skipping leaves in the list what is there already: the default, or another spelling of the
      // name that passed earlier.
      continue;
    }
    // The map orders its keys by byte value, so of "Accept" and "accept" the lower-case one comes
    // later and wins. The same erase removes the default when a configured header takes its place.
    std::erase_if(headers, [&name](const http::Header& h) { return iequals(h.name, name); });
    headers.push_back({name, value});
  }
  return headers;
}

bool is_plain_http_off_loopback(std::string_view url) {
  const std::string shown = http::url_for_display(url);
  if (!shown.starts_with("http://")) return false;
  std::string host = base::to_lower_ascii(http::url_host(url));
  // inet_pton and the comparisons below want the address without brackets: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return false;
  if (host.starts_with("127.") && std::all_of(host.begin(), host.end(), [](char c) {
        return c == '.' || std::isdigit(static_cast<unsigned char>(c));
      })) {
    return false;
  }
  // Any spelling of ::1, and 127.0.0.0/8 mapped into IPv6 (::ffff:127.0.0.1).
  in6_addr v6{};
  // A host name makes inet_pton return 0 and falls through to true. In a mapped address the IPv4
  // part fills bytes 12 to 15, so byte 12 is the 127 of ::ffff:127.0.0.1.
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return !(IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127));
  }
  return true;
}

base::Result<base::Json> parse_sse_response(std::string_view text, int64_t id) {
  SseAnswer reader(id);
  TRY_ASSIGN(std::optional<base::Json> answer, reader.feed(text));
  if (!answer) {
    TRY_ASSIGN(answer, reader.finish());
  }
  if (!answer) return base::fail("MCP remote SSE response missing result");
  return std::move(*answer);
}

RemoteMcpTransport::RemoteMcpTransport(std::string url, http::Headers headers, std::shared_ptr<http::Client> client)
    : url_(std::move(url)), headers_(std::move(headers)), client_(std::move(client)) {}

runtime::Task<base::Result<RemoteMcpTransport::Connected>> RemoteMcpTransport::connect(RemoteLaunch launch) {
  http::ClientOptions options;
  options.total_timeout = launch.timeout;
  options.max_response_bytes = 0;  // counted here, with the transport's own text
  auto client = http::Client::create(std::move(options));
  if (!client) co_return base::fail("failed to build MCP HTTP client: " + client.error().display());
  std::vector<std::string> replaced;
  // Headers are checked before anything is sent, so a bad name or value fails connect without
  // reaching the server.
  CO_TRY_ASSIGN(http::Headers headers, remote_headers(launch.headers, &replaced));
  for (const auto& name : replaced) {
    log.warn("configured MCP header lacks what the transport needs; sending the transport's value instead",
             {{"server", launch.server}, {"header", name}});
  }
  const bool sends_credentials = std::any_of(headers.begin(), headers.end(),
                                             [](const http::Header& h) { return iequals(h.name, "Authorization"); });
  if (sends_credentials && is_plain_http_off_loopback(launch.url)) {
    log.warn(
        "MCP server credentials go unencrypted over plain http to a host that is not loopback; anyone on the "
        "path can read them",
        {{"server", launch.server}, {"url", http::url_for_display(launch.url)}});
  }
  // The constructor is private, which rules out std::make_shared. launch.url is moved from here,
  // so the warning above has to come first.
  std::shared_ptr<RemoteMcpTransport> transport(
      new RemoteMcpTransport(std::move(launch.url), std::move(headers), std::move(*client)));
  CO_TRY_ASSIGN(base::Json result, co_await transport->initialize());
  co_return Connected{std::move(transport), std::move(result)};
}

runtime::Task<base::Result<http::Response>> RemoteMcpTransport::post(std::optional<std::string> session,
                                                                     const base::Json& body) {
  http::Request request;
  request.method = "POST";
  request.url = url_;
  // The session and version are added to a copy; headers_ stays as connect built it, and a renewed
  // session leaves no older id behind.
  request.headers = headers_;
  if (session) request.headers.push_back({std::string(kSessionHeader), *session});
  if (protocol_version_) request.headers.push_back({std::string(kVersionHeader), *protocol_version_});
  request.body = base::to_compact(body);
  // Only a failed exchange is an error here. A 404 or 500 comes back as a response, because rpc
  // has to see the status to decide on a renewal.
  auto response = co_await client_->send(std::move(request));
  if (!response) co_return base::fail("MCP remote request failed: " + response.error().display());
  co_return std::move(*response);
}

runtime::Task<base::Result<base::Json>> RemoteMcpTransport::initialize() {
  const int64_t id = next_id_++;
  const base::Json request = request_message(id, "initialize", initialize_params(kRemoteProtocolVersion));
  // No session id goes with initialize, even on a renewal, as it asks for a new one.
  CO_TRY_ASSIGN(http::Response response, co_await post(std::nullopt, request));
  // A successful handshake without a session header means there is no session now, so the old id
  // is dropped. read_result only ever sets the id and would leave the old one in place. After a
  // failed status the old id stays.
  if (response.status() >= 200 && response.status() < 300 && !response.header(kSessionHeader)) session_id_.reset();
  CO_TRY_ASSIGN(base::Json result, co_await read_result(std::move(response), id));
  std::string version(kRemoteProtocolVersion);
  if (result.is_object()) {
    // When the answer names no version as a string, the one offered is used.
    if (auto v = result.find("protocolVersion"); v != result.end() && v->is_string()) version = v->get<std::string>();
  }
  // Set before the notification is posted, so that the notification carries the negotiated version
  // already.
  protocol_version_ = std::move(version);
  auto notified = co_await post(session_id_, notification_message("notifications/initialized", base::Json::object()));
  // A notification that fails to go out, or is answered with an error status, does not fail the
  // handshake.
  if (notified) co_await drain_and_drop(std::move(*notified));
  co_return result;
}

runtime::Task<base::Result<void>> RemoteMcpTransport::renew_session(std::string stale) {
  // The lock is held across the whole handshake. If A and B both sent s1 and both met 404, A
  // renews to s2 while B waits; B then finds s2 instead of s1 and returns without a second
  // handshake.
  auto guard = co_await init_lock_.lock();
  // Another request met the same 404 first and renewed already.
  if (!session_id_ || *session_id_ != stale) co_return base::Result<void>{};
  CO_TRY(co_await initialize());
  co_return base::Result<void>{};
}

runtime::Task<base::Result<base::Json>> RemoteMcpTransport::rpc(std::string method, base::Json params) {
  const int64_t id = next_id_++;
  const base::Json request = request_message(id, method, std::move(params));
  // Copied because another task may renew the session while post is suspended; a 404 has to be
  // judged against the id this request really carried.
  const std::optional<std::string> sent = session_id_;
  auto response = co_await post(sent, request);
  if (!response) {
    stale_ = true;
    co_return std::unexpected(std::move(response.error()));
  }
  bool renewed = false;
  // Without a session id in the request, a 404 says nothing about a session, so it goes straight
  // to the status handling below.
  if (response->status() == 404 && sent) {
    response->abort();
    auto renewal = co_await renew_session(*sent);
    if (!renewal) {
      stale_ = true;
      co_return std::unexpected(std::move(renewal.error()));
    }
    renewed = true;
    // session_id_ is read again here, as the renewal replaced it. The request is unchanged and
    // keeps its id.
    response = co_await post(session_id_, request);
    if (!response) {
      stale_ = true;
      co_return std::unexpected(std::move(response.error()));
    }
  }
  const int status = response->status();
  // The mark is set first, then read_result turns the same status into the failure text. A 500
  // does not set it, so the connection stays in use.
  if (status == 400 || (status == 404 && (renewed || !sent))) stale_ = true;
  co_return co_await read_result(std::move(*response), id);
}

runtime::Task<base::Result<base::Json>> RemoteMcpTransport::read_result(http::Response response, int64_t id) {
  const int status = response.status();
  if (status < 200 || status >= 300) co_return base::fail("MCP remote HTTP " + http_status_text(status));
  if (auto session = response.header(kSessionHeader); session && is_plain_header_text(*session)) {
    session_id_ = std::string(*session);
  }
  const auto content_type = response.header("Content-Type");
  // The prefix match lets parameters such as "; charset=utf-8" follow. It is case-sensitive, so
  // "TEXT/EVENT-STREAM" is read as JSON.
  const bool event_stream =
      content_type && is_plain_header_text(*content_type) && content_type->starts_with(kEventStream);
  std::optional<size_t> declared;
  if (auto length = response.header("Content-Length")) {
    const std::string_view digits = base::trim(*length);
    if (!digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      // The digit count is tested first: up to 12 digits fit std::stoull, which would throw on a
      // much longer number. A length over the limit fails before any of the body is read.
      if (digits.size() > 12 || std::stoull(std::string(digits)) > kMaxMessageBytes) {
        co_return base::fail(std::string(kTooLarge));
      }
      declared = std::stoull(std::string(digits));
    }
  }
  // Counted even when a length was declared; a body without one has no other check on its size.
  size_t received = 0;
  if (event_stream) {
    SseAnswer reader(id);
    for (;;) {
      auto chunk = co_await response.next_chunk();
      if (!chunk) co_return base::fail("MCP remote response failed: " + chunk.error().display());
      std::optional<base::Json> answer;
      if (!*chunk) {
        // An empty chunk result marks the end of the body. finish either yields the answer or the
        // call fails, so the loop does not read on.
        CO_TRY_ASSIGN(answer, reader.finish());
        if (!answer) co_return base::fail("MCP remote SSE response missing result");
      } else {
        received += (*chunk)->size();
        if (received > kMaxMessageBytes) co_return base::fail(std::string(kTooLarge));
        CO_TRY_ASSIGN(answer, reader.feed(**chunk));
      }
      if (answer) {
        response.abort();  // the stream may stay open after the answer
        co_return message_result(*answer);
      }
    }
  }
  // The body is joined once into a buffer of its size: grown by doubling,
  // an answer of tens of megabytes would be held up to three times over.
  std::string body;
  if (declared) body.reserve(*declared);
  std::vector<std::string> chunks;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return base::fail("MCP remote response failed: " + chunk.error().display());
    if (!*chunk) break;
    received += (*chunk)->size();
    if (received > kMaxMessageBytes) co_return base::fail(std::string(kTooLarge));
    if (declared) {
      body += **chunk;
    } else {
      // With no declared length the pieces are kept apart until the total is known and the buffer
      // can be reserved in one step.
      chunks.push_back(std::move(**chunk));
    }
  }
  if (!chunks.empty()) {
    body.reserve(received);
    for (std::string& chunk : chunks) {
      body += chunk;
      // Swapping with an empty string gives each piece's memory back as soon as it is copied, so
      // the pieces shrink away while the body fills.
      std::string().swap(chunk);
    }
    std::vector<std::string>().swap(chunks);
  }
  auto message = parse_answer(body);
  std::string().swap(body);
  if (!message) co_return base::fail("MCP remote invalid JSON: " + message.error().display());
  co_return message_result(*message);
}

runtime::Task<base::Result<ToolCallResult>> RemoteMcpTransport::call_tool(std::string name, base::Json arguments,
                                                                          ContentRenderer render) {
  // The lambda holds `this`, not a shared pointer, so the caller must keep the transport alive
  // until the returned task has finished.
  auto request = [this](std::string method, base::Json params) { return rpc(std::move(method), std::move(params)); };
  return call_tool_over(std::move(request), std::move(name), std::move(arguments), std::move(render));
}

}  // namespace mcp
