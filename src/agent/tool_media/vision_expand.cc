/*
 * Rebuilds a message list for one request, leaving the input messages as they are. A first pass
 * finds where the latest turn starts and maps call ids to tool names; a second copies each
 * message, sending tool results through expand or compacted. Images that expand takes out gather
 * per user message and follow it as a message of their own. Compacting also deletes the stored
 * files it reports, an effect that outlasts the request.
 */
#include "agent/tool_media/vision_expand.h"

#include <string>
#include <unordered_map>

#include "agent/history/tool_text.h"
#include "agent/tool_media/compact.h"
#include "agent/tool_media/hybrid.h"
#include "agent/tool_media/parse.h"
#include "agent/tool_media/store.h"
#include "agent/tools/frame/tool_traits.h"
#include "base/utf8.h"

namespace agent::tool_media::vision_model {

namespace {

// A result whose call is not in the list counts as not visual; its own content can still make it
// media in expand.
bool is_visual(const std::unordered_map<std::string, std::string>& names, const std::string& call_id) {
  const auto it = names.find(call_id);
  if (it == names.end()) return false;
  return tools::traits_of(base::trim(it->second)).visual || tools::needs_vision(it->second);
}

// Splits one result into text, which stays in it, and images, which are appended to `collected`.
// The caller passes the same vector for all results of a message, so their images end up together
// in result order.
llm::ToolResultPart expand(const llm::ToolResultPart& result, bool visual, std::vector<ToolImagePart>& collected) {
  std::vector<std::string> texts;
  std::vector<ToolImagePart> images;
  const auto take_text = [&](std::string_view text) {
    ParsedToolImages parsed = parse_tool_output_for_images(text);
    texts.push_back(std::move(parsed.text));
    for (auto& image : parsed.images) images.push_back(std::move(image));
  };
  for (const auto& content : result.content) {
    if (const auto* t = std::get_if<llm::TextPart>(&content)) {
      take_text(t->text);
    } else if (const auto* i = std::get_if<llm::ImagePart>(&content)) {
      if (auto part = parse::image_to_tool_part(*i)) images.push_back(std::move(*part));
    } else if (const auto* j = std::get_if<llm::JsonPart>(&content)) {
      take_text(compact_json(j->value));
    }
  }
  std::string text;
  if (!texts.empty()) {
    for (size_t k = 0; k < texts.size(); ++k) {
      if (k != 0) text += '\n';
      text += texts[k];
    }
  } else if (!images.empty()) {
    text = kImagesNoTextJson;
  }
  text = sanitize_tool_output_for_storage(text);
  if (!images.empty()) {
    // With images taken out, the wrapper has done its work: {"response":{"window":"w"},...}
    // becomes {"window":"w"}. Without images an output's own "response" key is left alone.
    if (auto value = parse_json(text); value && value->is_object()) {
      if (auto it = value->find("response"); it != value->end()) text = compact_json(*it);
    }
  }
  // Media text is cut at 12000 and plain text at 65536. One sign is enough: the tool's kind, an
  // image found, or the look of the text.
  const bool media = visual || !images.empty() || text_looks_like_media(text);
  llm::ToolResultPart expanded = result;
  expanded.content = {llm::TextPart{history::compact_tool_text(text, media ? kExpandedVisualLimit : kPlainLimit)}};
  for (auto& image : images) collected.push_back(std::move(image));
  return expanded;
}

llm::ToolResultPart compacted(const llm::ToolResultPart& result, bool visual) {
  auto [part, paths] =
      compact::compact_tool_result_and_collect_media(result, kCompactedMediaLimit, kPlainLimit, visual);
  // No later request shows these pictures.
  for (const auto& path : paths) store::remove_tool_media_file(path);
  return part;
}

}  // namespace

std::vector<llm::Message> expand_messages_for_vision_with(const std::vector<llm::Message>& messages, bool vision) {
  size_t latest_turn = 0;  // the first message after the last assistant message
  std::unordered_map<std::string, std::string> names;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (const auto* assistant = std::get_if<llm::AssistantMessage>(&messages[i])) {
      // Ends as the index after the last assistant message. With no assistant message it stays 0
      // and the whole list is the latest turn.
      latest_turn = i + 1;
      // An id used twice keeps the later call's name.
      for (const auto& call : assistant->tool_calls()) names[call.id] = call.name;
    }
  }
  std::vector<llm::Message> out;
  out.reserve(messages.size() + 1);
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto* user = std::get_if<llm::UserMessage>(&messages[i]);
    if (user == nullptr) {
      out.push_back(messages[i]);
      continue;
    }
    // Without vision nothing is expanded, so even the latest turn's results are compacted and lose
    // their files.
    const bool expand_here = vision && i >= latest_turn;
    llm::UserMessage rebuilt;
    std::vector<ToolImagePart> collected;
    for (const auto& part : user->content) {
      if (const auto* image = std::get_if<llm::ImagePart>(&part)) {
        if (vision) rebuilt.content.push_back(*image);
      } else if (const auto* result = std::get_if<llm::ToolResultPart>(&part)) {
        const bool visual = is_visual(names, result->call_id);
        rebuilt.content.push_back(expand_here ? expand(*result, visual, collected) : compacted(*result, visual));
      } else {
        rebuilt.content.push_back(part);
      }
    }
    // A user message that held only images becomes empty for a model without vision, and is
    // dropped instead of being sent with no content.
    if (!rebuilt.content.empty()) out.push_back(std::move(rebuilt));
    if (!collected.empty()) out.push_back(parse::user_message_with_tool_images(collected));
  }
  return out;
}

llm::CompletionRequest expand_completion_request_with(llm::CompletionRequest request, bool vision) {
  request.messages = expand_messages_for_vision_with(request.messages, vision);
  return request;
}

}  // namespace agent::tool_media::vision_model
