/*
 * Turns text and the project files it references into one user message for a model. References are
 * parsed from the text, filtered by file extension, read beneath the project root and encoded as
 * base64. The type comes from the name alone; the bytes are not inspected. A reference that fails
 * along the way costs just that image: the message is still built, with the text always first. The
 * only object shared between calls is the constant logger.
 */
#include "agent/media/media.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "base/base64.h"
#include "base/beneath.h"
#include "project_fs/attachments.h"
#include "telemetry/log.h"

namespace agent::media {

namespace {

const telemetry::Logger log{"agent::media"};

// Takes what follows the last dot, so "archive.png.txt" gives "txt". A name whose only dot comes
// first (".png") or last ("photo.") has no extension.
std::optional<std::string> lower_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;  // only ASCII names match the table
    // Lowers ASCII letters by hand, so the result does not depend on the locale: 'P' is 80, and 80
    // + 32 is 'p'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return ext;
}

}  // namespace

std::string_view mime_of(MediaType type) {
  switch (type) {
    case MediaType::Jpeg: return "image/jpeg";
    case MediaType::Png: return "image/png";
    case MediaType::Gif: return "image/gif";
    case MediaType::Webp: return "image/webp";
    case MediaType::Heic: return "image/heic";
    case MediaType::Heif: return "image/heif";
    case MediaType::Svg: return "image/svg+xml";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new type lacks a case.
  return "image/png";
}

std::optional<MediaType> image_media_type_for_path(const std::filesystem::path& path) {
  const auto ext = lower_extension(path);
  if (!ext) return std::nullopt;
  if (*ext == "jpg" || *ext == "jpeg") return MediaType::Jpeg;
  if (*ext == "png") return MediaType::Png;
  if (*ext == "gif") return MediaType::Gif;
  if (*ext == "webp") return MediaType::Webp;
  if (*ext == "heic") return MediaType::Heic;
  if (*ext == "heif") return MediaType::Heif;
  if (*ext == "svg") return MediaType::Svg;
  return std::nullopt;
}

base::Result<std::string> load_image_base64(const std::filesystem::path& root, const std::filesystem::path& relative) {
  auto beneath = base::BeneathRoot::open(root);
  if (!beneath) return base::fail(beneath.error().message());
  // Without O_NONBLOCK, opening a FIFO for reading would wait until some process opens it for
  // writing. With it the open returns, and the file-type check below rejects the FIFO.
  auto fd = beneath->open_at(relative, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::fail(fd.error().message());
  struct ::stat st {};
  // Asks the open descriptor, not the path, so type and size belong to the very file that is read
  // even if the name is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) return base::fail(std::error_code(errno, std::generic_category()).message());
  if (!S_ISREG(st.st_mode)) return base::fail("not a regular file");
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return base::fail("empty file");
  // The size is checked before reading, so an oversized file is not loaded just to be refused.
  // Exactly 10,485,760 bytes still pass.
  if (size > kMaxAttachmentBytes) {
    return base::fail("too large (" + std::to_string(size) + " bytes; max " + std::to_string(kMaxAttachmentBytes) +
                      ")");
  }
  auto bytes = base::read_all(fd->get());
  if (!bytes) return base::fail(bytes.error().message());
  return base::base64_encode(*bytes);
}

llm::Message user_message_with_images(std::string text, const std::filesystem::path& root,
                                      const std::vector<std::string>& refs) {
  llm::UserMessage message;
  message.content.push_back(llm::TextPart{std::move(text)});
  std::set<std::string> seen;
  for (const auto& ref : refs) {
    // Repeats are found by comparing the reference text, so "a.png" and "./a.png" count as two
    // images.
    if (!seen.insert(ref).second) continue;
    const auto type = image_media_type_for_path(ref);
    // A reference to another kind of file is normal, so it is passed over without a warning. Only
    // an image that cannot be read is logged.
    if (!type) continue;
    auto data = load_image_base64(root, ref);
    if (!data) {
      log.warn("skipping image attachment for vision input",
               {{"path", ref}, {"root", root.string()}, {"reason", data.error().to_string()}});
      continue;
    }
    message.content.push_back(llm::ImagePart{std::string(mime_of(*type)), std::move(*data), ""});
  }
  return message;
}

llm::Message user_message_with_images_if(std::string text, const std::optional<std::filesystem::path>& root,
                                         bool with_images) {
  if (!with_images || !root) return llm::user_text(std::move(text));
  // Must come before the next line, which moves `text` away.
  const std::vector<std::string> refs = project_fs::attachments::parse_file_refs(text);
  return user_message_with_images(std::move(text), *root, refs);
}

}  // namespace agent::media
