#include "llm/chat_model.h"

#include <deque>
#include <vector>

#include "http/sse_parser.h"
#include "llm/stream_assembler.h"
#include "telemetry/log.h"

namespace llm {
namespace {

const telemetry::Logger log{"agent::llm"};

constexpr std::string_view kRedacted = "[redacted]";

// Smaller bodies are written whole and sent in place: simpler on the wire,
// and their one copy costs little. Larger ones (a history of tool calls) are
// streamed so that they never hold the history's arguments a second time.
constexpr uint64_t kStreamedBodyFrom = 256 * 1024;

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

// The body is written when the stream is made, so the stream keeps no copy
// of the request (whose history may hold tool answers of many megabytes).
class ChatStream final : public CompletionStream {
 public:
  ChatStream(OpenAiClient client, std::string model, const CompletionRequest& request)
      : client_(std::move(client)),
        model_(std::move(model)),
        requested_model_(request.model),
        messages_(request.messages.size()),
        tools_(request.tools.size()),
        body_(std::make_shared<const ChatBody>(chat_body(request, model_))) {}

  runtime::Task<std::optional<StreamItem>> next() override {
    for (;;) {
      if (!pending_.empty()) {
        std::optional<StreamItem> item(std::move(pending_.front()));
        pending_.pop_front();
        co_return item;
      }
      if (ended_) co_return std::nullopt;
      if (!opened_) {
        opened_ = true;
        co_await open();
      } else {
        co_await pull();
      }
    }
  }

 private:
  runtime::Task<void> open() {
    const std::string url = chat_completions_url(client_.base_url);
    http::Headers headers{{"content-type", "application/json"}, {"accept", "text/event-stream"}};
    if (client_.api_key && !client_.api_key->empty()) {
      headers.push_back({"authorization", "Bearer " + *client_.api_key});
    }
    std::shared_ptr<const ChatBody> body = std::move(body_);
    AGENT_LOG_DEBUG(log, "sending chat completion request",
                    {{"model", requested_model_.empty() ? model_ : requested_model_},
                     {"messages", messages_},
                     {"tools", tools_},
                     {"body_bytes", body->size()}});
    http::Request http_request{"POST", url, std::move(headers), {}, nullptr};
    if (body->size() < kStreamedBodyFrom) {
      http_request.body = body->text();
    } else {
      http_request.streamed_body = std::move(body);
    }
    auto sent = co_await client_.http->send(std::move(http_request));
    if (!sent) {
      fail(CompletionError{0, {}, redact(sent.error().to_string())});
      co_return;
    }
    const int status = sent->status();
    if (status < 200 || status > 299) {
      auto error_body = co_await sent->read_all();
      const std::string text = redact(error_body ? *error_body : std::string());
      fail(CompletionError{status, text, http::status_error_text(status, url, text)});
      co_return;
    }
    response_.emplace(std::move(*sent));
  }

  runtime::Task<void> pull() {
    auto chunk = co_await response_->next_chunk();
    if (!chunk) {
      // Bytes may have reached the caller already: never repeated, reported.
      fail(CompletionError{0, {}, redact(chunk.error().to_string())});
      co_return;
    }
    if (!*chunk) {
      assembler_.finish(items_);
    } else {
      // Each event is read where the parser holds it; after the reply has
      // ended the assembler ignores what follows.
      auto fed = parser_.feed(**chunk, [this](http::SseEvent& event) { assembler_.feed_in_place(event.data, items_); });
      if (!fed && !assembler_.ended()) fail(CompletionError{0, {}, fed.error().to_string()});
    }
    take_items();
  }

  void take_items() {
    for (auto& item : items_) {
      if (auto* error = std::get_if<CompletionError>(&item)) {
        error->body = redact(error->body);
        error->message = redact(error->message);
        error->key_generation = client_.key_generation;
      }
      // A provider that names no model answered as the model asked for.
      if (auto* final_response = std::get_if<FinalResponse>(&item); final_response && final_response->model.empty()) {
        final_response->model = requested_model_.empty() ? model_ : requested_model_;
      }
      pending_.push_back(std::move(item));
    }
    items_.clear();
    if (assembler_.ended()) end();
  }

  void fail(CompletionError error) {
    error.key_generation = client_.key_generation;
    pending_.push_back(std::move(error));
    end();
  }

  // The reply is complete or has failed: the transfer is no longer needed.
  // After the reply's last event the server's last bytes (the body's end)
  // are still read, off the caller's path, so the connection serves the
  // next request; after a failure it is closed.
  void end() {
    ended_ = true;
    if (response_ && assembler_.ended()) response_->finish_in_background();
    response_.reset();
  }

  std::string redact(std::string_view text) const { return redact_credentials(text, client_.api_key); }

  OpenAiClient client_;
  std::string model_;
  std::string requested_model_;  // the request's own model name, may be empty
  std::size_t messages_;
  std::size_t tools_;
  std::shared_ptr<const ChatBody> body_;  // until it is sent
  std::optional<http::Response> response_;
  http::SseParser parser_;
  StreamAssembler assembler_;
  std::vector<StreamItem> items_;
  std::deque<StreamItem> pending_;
  bool opened_ = false;
  bool ended_ = false;
};

class ChatCompletionsModel final : public CompletionModel {
 public:
  ChatCompletionsModel(OpenAiClient client, std::string name) : client_(std::move(client)), name_(std::move(name)) {}

  std::unique_ptr<CompletionStream> stream(CompletionRequest request) override {
    return std::make_unique<ChatStream>(client_, name_, request);
  }
  std::unique_ptr<CompletionStream> stream_borrowed(const CompletionRequest& request) override {
    return std::make_unique<ChatStream>(client_, name_, request);
  }

 private:
  const OpenAiClient client_;
  const std::string name_;
};

}  // namespace

std::shared_ptr<CompletionModel> chat_model(const OpenAiClient& client, std::string model_name) {
  return std::make_shared<ChatCompletionsModel>(client, std::move(model_name));
}

std::string chat_completions_url(std::string_view base_url) {
  if (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

std::string redact_credentials(std::string_view text, const std::optional<std::string>& key) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (key && !key->empty() && text.substr(i).starts_with(*key)) {
      out += kRedacted;
      i += key->size();
      continue;
    }
    if ((text[i] == 'B' || text[i] == 'b') && text.size() - i > 7 &&
        (text.substr(i, 7) == "Bearer " || text.substr(i, 7) == "bearer ") && is_token_char(text[i + 7])) {
      out += text.substr(i, 7);
      out += kRedacted;
      i += 7;
      while (i < text.size() && is_token_char(text[i])) ++i;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace llm
