/*
 * Reduces a tool result to a single text part and returns the media paths found in it. Text and
 * JSON parts are handled one by one: paths are collected from the raw text, inline images and
 * image metadata are scrubbed, and what remains is compacted under one of two limits. The pieces
 * are then joined with newlines.
 */
#include "agent/tool_media/compact.h"

#include <algorithm>

#include "agent/history/tool_text.h"
#include "agent/tool_media/hybrid.h"
#include "agent/tool_media/parse.h"
#include "agent/tool_media/store.h"
#include "base/utf8.h"

namespace agent::tool_media::compact {

namespace {

// Inline data-URL images become the marker; a short or empty payload stops.
std::string without_data_urls(std::string text) {
  if (text.find("data:image/") == std::string::npos) return text;
  std::string out;
  size_t copied = 0;
  size_t from = 0;
  for (;;) {
    const size_t start = text.find("data:image/", from);
    if (start == std::string::npos) break;
    const size_t sep = text.find(";base64,", start);
    if (sep == std::string::npos || sep + 8 >= text.size()) break;
    const size_t begin = sep + 8;
    size_t end = begin;
    while (end < text.size() && text[end] != '"' && text[end] != '\'') {
      size_t next = end;
      if (base::is_whitespace(base::decode_utf8(text, next))) break;
      // Steps at least one byte even if the decoder does not advance, so the loop ends.
      end = next > end ? next : end + 1;
    }
    // At 31 payload bytes the scan ends and the rest stays verbatim; at 32 the URL is replaced.
    if (end - begin < 32) break;
    out.append(text, copied, start - copied);
    out.append(kImageMarker);
    // The closing quote is not consumed, so a quoted URL becomes a quoted marker.
    copied = end;
    from = end;
  }
  out.append(text, copied);
  return out;
}

}  // namespace

std::pair<llm::ToolResultPart, std::vector<std::string>> compact_tool_result_and_collect_media(
    llm::ToolResultPart result, size_t limit, size_t fallback_limit, bool media_tool) {
  std::vector<std::string> texts;
  std::vector<std::string> paths;
  for (const auto& content : result.content) {
    std::string text;
    if (const auto* t = std::get_if<llm::TextPart>(&content)) {
      text = t->text;
    } else if (const auto* j = std::get_if<llm::JsonPart>(&content)) {
      text = compact_json(j->value);
    } else {
      continue;  // images are not carried into the text
    }
    // Must precede the next line, which moves `text` away.
    const std::vector<std::string> found = store::collect_tool_media_paths_from_output(text);
    const std::string scrubbed = scrub_image_metadata_from_text(without_data_urls(std::move(text)));
    const bool media = media_tool || !found.empty() || text_looks_like_media(scrubbed);
    texts.push_back(history::compact_tool_text(scrubbed, media ? limit : fallback_limit));
    paths.insert(paths.end(), found.begin(), found.end());
  }
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) joined += '\n';
    joined += texts[i];
  }
  // Tests `texts`, not `joined`: a lone empty text part stays empty.
  if (texts.empty()) joined = kImagesOnlyText;
  // std::unique drops only adjacent duplicates, hence the sort.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  result.content = {llm::TextPart{std::move(joined)}};
  return {std::move(result), std::move(paths)};
}

}  // namespace agent::tool_media::compact
