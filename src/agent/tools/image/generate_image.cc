/*
 * Turns a text prompt into an image file under the session's root and a JSON answer that refers to
 * it. The tool's call requests the image through the workspace manager client, decodes the base64
 * reply, names the file after the reported type and lets stage_file write it inside run_blocking.
 * The answer is built after the write has succeeded, so the path it gives is that of a staged
 * file. A failure at any earlier step ends the call with an error instead.
 */
#include "agent/tools/image/generate_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/tools/frame/blocking.h"
#include "base/base64.h"
#include "base/beneath.h"
#include "base/ids.h"
#include "base/utf8.h"
#include "base/write_file.h"

namespace agent::tools::image {
namespace {

constexpr std::string_view kDescription =
    "Generate an image from a text prompt using the platform image model (configured in admin Utility settings). "
    "The image appears in chat and is staged only for this session; it is not saved to project Files until the "
    "user saves or drags it there. Use for marketing visuals, heroes, mock concepts, and other generated assets. "
    "Prefer a descriptive prompt (subject, style, lighting, composition, aspect). Do not use this for product UI "
    "screenshots — capture those with browser tools.";

bool blank(std::string_view text) { return base::trim(text).empty(); }

// The last name of a path: trailing "/" and inner "." components ignored.
std::string_view last_name(std::string_view path) {
  // Each round drops trailing slashes, then one "." component: "out/./" becomes "out/.", then
  // "out". A path of slashes alone gives an empty name.
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The slash test also ends the loop for a bare ".": with no slash to cut at, substr would
    // return the same path again and again.
    if (name == "." && slash != std::string_view::npos) {
      path = path.substr(0, slash);
      continue;
    }
    return name;
  }
}

bool has_extension(std::string_view path) {
  const std::string_view name = last_name(path);
  if (name.empty() || name == "." || name == "..") return false;
  const size_t dot = name.rfind('.');
  // The dot must have text on both sides, so ".png" and "a." count as having no extension while
  // "a.png" has one. Dots in parent directories do not matter, as in "v1.2/picture".
  return dot != std::string_view::npos && dot != 0 && dot + 1 != name.size();
}

// Ignores case and outer blanks, so " Image/JPEG " gives "jpg". Anything unknown or blank becomes
// "png", which agrees with the "image/png" that call reports for a blank type.
std::string_view extension_for(std::string_view mime_type) {
  const std::string mime = base::to_lower_ascii(base::trim(mime_type));
  if (mime == "image/jpeg" || mime == "image/jpg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  return "png";
}

}  // namespace

const Fields<GenerateImageArgs>& GenerateImageArgs::fields() {
  // Built on the first call and then shared; the language makes that first initialisation
  // thread-safe.
  static const Fields<GenerateImageArgs> table =
      Fields<GenerateImageArgs>()
          .field("prompt", &GenerateImageArgs::prompt, "Detailed text description of the image to generate.")
          .field("size", &GenerateImageArgs::size, "Optional size hint such as \"1024x1024\". Provider-dependent.")
          .unlisted("path", &GenerateImageArgs::path);
  return table;
}

// A blank path gets a fresh name ending in ".png", whatever the type says. An extension already
// present is kept even if it differs from the type. Otherwise the type decides: "pics/cat" with
// "image/webp" gives "pics/cat.webp".
std::string ensure_extension(std::string_view path, std::string_view mime_type) {
  const std::string_view trimmed = base::trim(path);
  if (trimmed.empty()) return std::string(kGeneratedDir) + base::new_uuid_v4() + ".png";
  if (has_extension(trimmed)) return std::string(trimmed);
  return std::string(trimmed) + "." + std::string(extension_for(mime_type));
}

// Returns compact JSON with two keys: `response`, the text, and `parts`, an array with one image
// entry that repeats the path and carries the type. A blank model name is replaced by
// "image_model", and the media_key line appears just when there is a key.
std::string build_generate_image_output(std::string_view model, std::string_view path, uint64_t bytes,
                                        std::string_view mime_type, std::string_view media_key) {
  std::string name(base::trim(model));
  if (name.empty()) name = "image_model";
  std::string text = "Generated image with model " + name + ".\nStaged at " + std::string(path) +
                     " for this session (" + std::to_string(bytes) +
                     " bytes). The image is in chat; the user can save it to project Files if they want it in the "
                     "workspace.";
  if (!media_key.empty()) text += "\nmedia_key=" + std::string(media_key);
  base::Json part = base::Json::object();
  part["type"] = "image";
  part["path"] = std::string(path);
  part["mimeType"] = std::string(mime_type);
  base::Json parts = base::Json::array();
  parts.push_back(std::move(part));
  base::Json out = base::Json::object();
  out["response"] = std::move(text);
  out["parts"] = std::move(parts);
  return base::to_compact(out);
}

// Writes `bytes` to `relative` beneath `root`, creating parent directories as needed. An empty
// error_code means success; otherwise the error of the first failing step comes back and the later
// steps are not tried.
std::error_code stage_file(const std::filesystem::path& root, std::string_view relative, std::string_view bytes) {
  const std::filesystem::path rel(relative);
  const std::string name = rel.filename().string();
  auto beneath = base::BeneathRoot::open(root);
  if (!beneath) return beneath.error();
  if (std::error_code ec = beneath->create_directories(rel.parent_path())) return ec;
  // The directories must exist by now, as this open does not create them. O_DIRECTORY makes it
  // fail if the parent is something else. Writing by bare name against this descriptor puts the
  // file in the directory just opened, without resolving the parent path again.
  auto dir = beneath->open_at(rel.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!dir) return dir.error();
  auto wrote = base::write_file_at(dir->get(), name, bytes, base::WriteAt{.sync = true});
  return wrote ? std::error_code() : wrote.error().error;
}

std::string_view GenerateImageTool::description() const { return kDescription; }

runtime::Task<ToolResult> GenerateImageTool::call(GenerateImageArgs args, llm::ToolCallContext) {
  const std::string prompt(base::trim(args.prompt));
  if (prompt.empty()) co_return std::unexpected(ToolError::msg("prompt is required"));

  proto::GenerateImageRequest request;
  request.set_session_id(session_id_);
  request.set_prompt(prompt);
  // A blank size is treated like a missing one and left out of the request.
  if (args.size && !blank(*args.size)) request.set_size(*args.size);
  request.set_assistant_message_id(assistant_message_id_);
  auto generating = client_.generate_image(std::move(request));
  auto answer = co_await std::move(generating);
  if (!answer) co_return std::unexpected(ToolError::msg("generate_image: " + answer.error().display()));

  // Three checks guard the payload before anything touches the disk: blank data, text that is not
  // base64, and data that decodes to no bytes. Each has its own message, so the failing stage can
  // be told from the error.
  const std::string_view data = base::trim(answer->data_base64());
  if (data.empty()) co_return std::unexpected(ToolError::msg("generate_image: empty image data from server"));
  auto decoded = base::base64_decode(data);
  if (!decoded)
    co_return std::unexpected(ToolError::msg("generate_image: invalid base64: " + decoded.error().to_string()));
  if (decoded->empty()) co_return std::unexpected(ToolError::msg("generate_image: decoded image is empty"));

  // Named after what the answer says it is, so the file's extension and
  // its content agree for whoever opens it.
  const std::string staged = ensure_extension(std::string(kGeneratedDir) + base::new_uuid_v4(), answer->mime_type());
  // Must be read before the next statement, which moves the decoded bytes into the job.
  const uint64_t size = decoded->size();
  // The job owns the bytes and its own copies of the root and name. `staged` is copied, not moved,
  // because the answer below needs it again.
  auto staging =
      run_blocking([root = root_, staged, bytes = std::move(*decoded)]() { return stage_file(root, staged, bytes); });
  auto written = co_await std::move(staging);
  // Two layers of failure: `written` has no value when the blocking run itself failed, while
  // `*written` is the code from stage_file and tests true when the write went wrong.
  if (!written) co_return std::unexpected(ToolError::io("generate_image: " + written.error().to_string()));
  if (*written) co_return std::unexpected(ToolError::io(*written));

  // The fallback matches the ".png" that ensure_extension picks for a blank type, so the reported
  // type and the file name agree.
  const std::string mime = blank(answer->mime_type()) ? std::string("image/png") : answer->mime_type();
  co_return build_generate_image_output(answer->model(), staged, size, mime, base::trim(answer->media_key()));
}

// The session and message ids are fixed at creation and go into each request this tool sends;
// `root` is the directory beneath which its images are staged.
std::shared_ptr<AgentTool> make_generate_image(manager::WorkspaceManagerClient client, std::string session_id,
                                               std::string assistant_message_id, std::filesystem::path root) {
  return std::make_shared<GenerateImageTool>(std::move(client), std::move(session_id), std::move(assistant_message_id),
                                             std::move(root));
}

}  // namespace agent::tools::image
