// ScriptedModelServer: a chat-completions endpoint on 127.0.0.1 for tests. It
// plays one scripted reply per request (server-sent-event chunks, error
// statuses with bodies, stalls, cut connections) and records every request.
//
//   ScriptedModelServer server;                          // listening on start
//   server.push(ModelReply::stream()
//                   .event(model_chunks::text("Hel"))
//                   .event(model_chunks::finish("stop"))
//                   .done());
//   server.push(ModelReply::error(503, R"({"error":"busy"})"));
//   ... point the client at server.base_url() ("http://127.0.0.1:<port>/v1") ...
//   server.requests()[0].header("x-litellm-tags");
//
// A request takes the next queued reply; with none queued it gets a 500.
// Connections are kept alive after a reply played to its end (a cut or an
// error drops them) and counted, so a test sees whether a client reused
// them. Threading: every member is safe from any thread; replies are played
// on the server's own threads, one per connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace test_support {

using Json = nlohmann::ordered_json;

struct ModelReplyStep {
  enum class Kind {
    kSend,                // write `bytes` as one chunk
    kStall,               // write nothing, keep the connection, until released
    kStallWithHeartbeat,  // like kStall, but writes an SSE comment every few
                          // milliseconds, which shows when the client closes
    kCut,                 // drop the connection without ending the body
    kPause,               // write nothing for `pause`, as a model thinks
  };
  Kind kind = Kind::kSend;
  std::string bytes;
  std::chrono::milliseconds pause{0};
};

struct ModelReply {
  // Bytes the server writes on the connection some time after the reply has
  // ended, while the connection sits idle, as a broken proxy might.
  struct Stray {
    std::chrono::milliseconds after{0};
    std::string bytes;
  };

  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  // Played in order with chunked transfer encoding; a reply without steps
  // sends `body` whole.
  std::vector<ModelReplyStep> steps;
  std::string body;
  std::optional<Stray> stray;

  static ModelReply stream() { return ModelReply{}; }
  static ModelReply error(int status, std::string body, std::string content_type = "application/json");

  ModelReply& send(std::string bytes);
  // One SSE event: "data: <compact JSON>\n\n".
  ModelReply& event(const Json& chunk);
  // "data: [DONE]\n\n".
  ModelReply& done();
  ModelReply& stall();
  ModelReply& stall_with_heartbeat();
  ModelReply& cut();
  // Writes nothing for `how_long` (less when the server stops), then goes on.
  ModelReply& pause(std::chrono::milliseconds how_long);
  // `after` the reply's end, writes `bytes` raw on its connection.
  ModelReply& then_stray(std::chrono::milliseconds after, std::string bytes);

  // The reply as one whole HTTP/1.1 response with a Content-Length (its
  // steps' bytes as the body), for a stray.
  std::string as_raw_response() const;
};

// Chat-completion chunks as an OpenAI-compatible proxy streams them.
namespace model_chunks {
Json text(std::string_view content);
Json reasoning(std::string_view content);
// Omits "id" and the function "name" when they are empty, as later fragments
// of a call do.
Json tool_call(int index, std::string_view id, std::string_view name, std::string_view arguments);
Json finish(std::string_view reason);
// The final usage chunk: no choices, only "usage".
Json usage(const Json& usage);
}  // namespace model_chunks

// One request as it arrived.
struct RecordedHttpRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;

  // The first value of the header (name compared ignoring case).
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; throws std::runtime_error when it is not JSON.
  Json json() const;
};

class ScriptedModelServer {
 public:
  ScriptedModelServer();
  ~ScriptedModelServer();
  ScriptedModelServer(const ScriptedModelServer&) = delete;
  ScriptedModelServer& operator=(const ScriptedModelServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/v1"
  std::string base_url() const;

  void push(ModelReply reply);

  std::vector<RecordedHttpRequest> requests() const;
  size_t request_count() const;
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;

  // How many connections clients opened to the server so far.
  size_t connections_opened() const;
  // How many streamed replies were played to their end (the body's end
  // written).
  size_t replies_played() const;

  // How many replies saw their client close the connection before the reply
  // was played to its end.
  size_t client_closes() const;
  // Waits until client_closes() reaches `n`.
  bool wait_for_client_closes(size_t n, std::chrono::milliseconds timeout) const;

  // How many strays were written on their connections.
  size_t strays_written() const;
  bool wait_for_strays(size_t n, std::chrono::milliseconds timeout) const;

  // Ends every stall, now and later: the replies go on with their next step.
  void release_stalls();

 private:
  struct State;
  // Plays the steps into the httplib sink; false when the connection must be
  // dropped (a cut, or the client went away).
  bool play(const ModelReply& reply, void* sink, int client_port);
  // Writes `stray` on the connection from `client_port`, later, on a thread
  // of its own.
  void write_stray_later(const ModelReply::Stray& stray, int client_port);

  std::shared_ptr<State> state_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace test_support
