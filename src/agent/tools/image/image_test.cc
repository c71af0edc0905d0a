// generate_image against the in-process test manager: the description and
// schema, what a call sends, the staged file and the hybrid output, the
// failures, and the path helpers.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/tools/frame/gate.h"
#include "agent/tools/image/generate_image.h"
#include "base/base64.h"
#include "base/json.h"
#include "config/test_env.h"
#include "runtime/testing.h"
#include "tests/support/fake_manager_client.h"
#include "tests/support/fake_workspace_manager.h"
#include "tests/support/gated_tool_call.h"
#include "tests/support/temp_dir.h"

namespace agent::tools::image {
namespace {

namespace fs = std::filesystem;
using test_support::Reply;

using test_support::call_tool;
using test_support::Outcome;

// Builds a manager answer. The data is taken as given, so a caller passes base64 text, or broken
// text for the failure cases. An empty media key stands for an answer without one.
proto::GenerateImageResponse image(std::string mime, std::string data, std::string model = "img-1",
                                   std::string media_key = "") {
  proto::GenerateImageResponse r;
  r.set_mime_type(std::move(mime));
  r.set_data_base64(std::move(data));
  r.set_model(std::move(model));
  r.set_media_key(std::move(media_key));
  return r;
}

// Opened in binary mode so the bytes compare exactly. A file that cannot be opened reads as an
// empty string, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file below `dir`, relative to it.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  // The iterator would throw on a missing directory. An empty result therefore means either no
  // directory or no files in it.
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_directory()) out.push_back(fs::relative(entry.path(), dir).string());
  }
  return out;
}

// 8 bytes of header and 100 NULs make the 108 bytes that the reported text names. The NULs would
// expose any step that treats the image as a C string.
const std::string kPixels = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0');

class GenerateImageTest : public ::testing::Test {
 protected:
  // Static, because it runs while the fixture's members are still being initialised. The caller
  // owns the returned object.
  static config::test::ScopedEnv* plain_channel() {
    auto* env = new config::test::ScopedEnv();
    env->set("SECURE", "0");
    return env;
  }
  // Members are initialised in declaration order, so SECURE is set before the manager and its
  // client exist, and it is restored only after they are destroyed. The tool comes last because it
  // needs both the client and the root.
  std::unique_ptr<config::test::ScopedEnv> env_{plain_channel()};
  test_support::FakeWorkspaceManager manager_;
  manager::WorkspaceManagerClient client_ = test_support::fake_manager_client(manager_);
  test_support::TempDir root_;
  std::shared_ptr<AgentTool> tool_ = make_generate_image(client_, "sess-1", "am-1", root_.path());
};

// The texts are pinned: the description by its byte count, the schema by its exact JSON. An
// intended change of either must be made here too. `path` is absent from the schema although the
// arguments accept it.
TEST_F(GenerateImageTest, DescriptionAndSchemaAreTheModelFacingTexts) {
  EXPECT_EQ(tool_->name(), "generate_image");
  EXPECT_EQ(tool_->description().size(), 479u);
  EXPECT_EQ(base::to_compact(tool_->parameters()),
            R"({"type":"object","properties":{"prompt":{"type":"string","description":"Detailed text description )"
            R"(of the image to generate."},"size":{"type":"string","description":"Optional size hint such as )"
            R"(\"1024x1024\". Provider-dependent."}},"required":["prompt"]})");
}

// The prompt is sent trimmed. The size is trimmed only to decide whether it is blank: " 1024x1024
// " goes out with its spaces, while "   " leaves the field unset.
TEST_F(GenerateImageTest, RequestsCarryTheTrimmedPromptAndAMeaningfulSize) {
  struct Case {
    std::string arguments;
    std::string prompt;
    std::optional<std::string> size;
  };
  const std::vector<Case> cases = {
      {R"({"prompt":"  a red fox  "})", "a red fox", std::nullopt},
      {R"({"prompt":"fox","size":"   "})", "fox", std::nullopt},
      {R"({"prompt":"fox","size":" 1024x1024 "})", "fox", " 1024x1024 "},
      {R"({"prompt":"fox","path":"../../etc/evil.png"})", "fox", std::nullopt},
  };
  manager_.set_default("GenerateImage", Reply::message(image("image/png", base::base64_encode(kPixels))));
  for (const Case& c : cases) {
    Outcome out = call_tool(tool_, c.arguments);
    EXPECT_FALSE(out.error) << c.arguments << " -> " << out.text;
    auto sent = manager_.requests_as<proto::GenerateImageRequest>("GenerateImage");
    // Requests pile up over the cases, so the last one belongs to this call. The assertion must
    // come first, since back() on an empty vector is undefined.
    ASSERT_FALSE(sent.empty());
    const proto::GenerateImageRequest& r = sent.back();
    EXPECT_EQ(r.session_id(), "sess-1");
    EXPECT_EQ(r.assistant_message_id(), "am-1");
    EXPECT_EQ(r.prompt(), c.prompt) << c.arguments;
    EXPECT_EQ(r.has_size(), c.size.has_value()) << c.arguments;
    if (c.size) {
      EXPECT_EQ(r.size(), *c.size);
    }
  }
  // The path argument changed nothing: every image is under .nivra/generated.
  for (const std::string& file : files_below(root_.path())) {
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with".
    EXPECT_EQ(file.rfind(".nivra/generated/", 0), 0u) << file;
  }
  // Two levels above the root is where "../../etc/evil.png" would land if it were joined to the
  // root.
  EXPECT_FALSE(fs::exists(root_.path().parent_path().parent_path() / "etc" / "evil.png"));
}

// The MIME type picks the extension without regard to case but is reported as received:
// "IMAGE/WEBP" gives ".webp" and keeps its capitals. A blank type counts as image/png.
TEST_F(GenerateImageTest, TheImageIsStagedNamedByItsTypeAndReported) {
  struct Case {
    std::string mime;
    std::string extension;
    std::string part_mime;
  };
  const std::vector<Case> cases = {
      {"image/png", ".png", "image/png"},
      {"image/jpeg", ".jpg", "image/jpeg"},
      {"IMAGE/WEBP", ".webp", "IMAGE/WEBP"},
      {"  ", ".png", "image/png"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's image, which the count of one file at the end of the loop depends
    // on.
    fs::remove_all(root_.path() / ".nivra");
    // Blanks around the data and the media key must be dropped, and the blank model name must be
    // reported as "image_model".
    manager_.push("GenerateImage",
                  Reply::message(image(c.mime, "\n " + base::base64_encode(kPixels) + " \n", "  ", " key-9 ")));
    Outcome out = call_tool(tool_, R"({"prompt":"fox"})");
    ASSERT_FALSE(out.error) << out.text;
    const base::Json output = base::Json::parse(out.text);
    const std::string path = output["parts"][0]["path"].get<std::string>();
    EXPECT_EQ(path.rfind(".nivra/generated/", 0), 0u) << path;
    // The name is a 36-character UUID. For ".png" that makes 17 + 36 + 4 = 57 characters, for
    // ".webp" 58.
    EXPECT_EQ(path.size(), std::string(".nivra/generated/").size() + 36 + c.extension.size()) << path;
    EXPECT_EQ(path.substr(path.size() - c.extension.size()), c.extension) << c.mime;
    EXPECT_EQ(output["parts"][0]["type"], "image");
    EXPECT_EQ(output["parts"][0]["mimeType"], c.part_mime);
    EXPECT_EQ(output["response"].get<std::string>(),
              "Generated image with model image_model.\nStaged at " + path +
                  " for this session (108 bytes). The "
                  "image is in chat; the user can save it to project Files if they want it in the workspace.\n"
                  "media_key=key-9");
    EXPECT_EQ(read_file(root_.path() / path), kPixels);
    // Only the image itself: no temporary left beside it.
    EXPECT_EQ(files_below(root_.path() / ".nivra" / "generated").size(), 1u);
  }
}

// Whitespace is tolerated around the base64 but not inside it. The other refused forms are missing
// padding ("aGVsbG8" for "aGVsbG8=") and the URL-safe alphabet ("-_-_").
TEST_F(GenerateImageTest, FailuresAreReportedAndLeaveNothingBehind) {
  struct Case {
    Reply reply;
    std::string text;  // a prefix of what the model sees
  };
  const std::vector<Case> cases = {
      {Reply::message(image("image/png", "   ")), "generate_image: empty image data from server"},
      {Reply::message(image("image/png", "aGVs\nbG8=")), "generate_image: invalid base64: "},
      {Reply::message(image("image/png", "aGVsbG8")), "generate_image: invalid base64: "},
      {Reply::message(image("image/png", "-_-_")), "generate_image: invalid base64: "},
      {Reply::status(grpc::StatusCode::UNAVAILABLE, "image model down"), "generate_image: "},
  };
  for (const Case& c : cases) {
    manager_.push("GenerateImage", c.reply);
    Outcome out = call_tool(tool_, R"({"prompt":"fox"})");
    EXPECT_TRUE(out.error);
    EXPECT_EQ(out.text.rfind(c.text, 0), 0u) << out.text;
  }
  // These two calls queue no reply, as the arguments alone decide the result. A number for `path`
  // is an error even though the value has no effect on where the image goes.
  EXPECT_EQ(call_tool(tool_, R"({"prompt":"  "})").text, "prompt is required");
  EXPECT_TRUE(call_tool(tool_, R"({"prompt":"fox","path":7})").error);
  // Checked once at the end, so it covers all the failures above. files_below lists no
  // directories, so an empty staging directory would not fail it.
  EXPECT_TRUE(files_below(root_.path()).empty());
}

TEST_F(GenerateImageTest, AWriteThatFailsLeavesNoPartialFile) {
  // A file-size limit below the image's size makes the write fail part way
  // (EFBIG once SIGXFSZ is ignored), as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ ends the process by default, so it must be ignored before the limit is lowered.
  void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // 16 bytes is less than the 108 to be written, so the file can be created but not completed.
  // Only the soft limit changes, because a process may raise that again without privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  manager_.push("GenerateImage", Reply::message(image("image/png", base::base64_encode(kPixels))));
  // The result is only stored here. The expectations wait until the limit is back, since it holds
  // for the whole process and would also cap a test log written to a file.
  Outcome out = call_tool(tool_, R"({"prompt":"fox"})");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_TRUE(out.error) << out.text;
  EXPECT_TRUE(files_below(root_.path()).empty());
}

// The staging directory itself is a symlink to a place outside the root. The call must fail, and
// the link's target must stay empty.
TEST_F(GenerateImageTest, AStagingDirectoryLinkedOutOfTheRootIsNotWrittenThrough) {
  test_support::TempDir outside;
  fs::create_directories(root_.path() / ".nivra");
  fs::create_directory_symlink(outside.path(), root_.path() / ".nivra" / "generated");
  manager_.push("GenerateImage", Reply::message(image("image/png", base::base64_encode(kPixels))));
  Outcome out = call_tool(tool_, R"({"prompt":"fox"})");
  EXPECT_TRUE(out.error) << out.text;
  EXPECT_TRUE(files_below(outside.path()).empty());
}

// A leading dot (".hidden") or a trailing one ("name.") does not count as an extension, and the
// new one is appended after it, giving "name..webp". After a final slash the last name is empty,
// so only ".jpg" is added. Unknown or empty types fall back to ".png".
TEST(EnsureExtensionTest, AddsAnExtensionOnlyWhereTheNameHasNone) {
  struct Case {
    std::string path;
    std::string mime;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"out/picture", "IMAGE/JPEG", "out/picture.jpg"},
      {"out/picture.gif", "image/webp", "out/picture.gif"},
      {"out/.hidden", "image/png", "out/.hidden.png"},
      {"out/name.", "image/webp", "out/name..webp"},
      {"  out/x  ", "image/gif", "out/x.gif"},
      {"out/x/", "image/jpg", "out/x/.jpg"},
      {"out/x", "text/plain", "out/x.png"},
      {"out/x", "", "out/x.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(ensure_extension(c.path, c.mime), c.expected) << c.path;
  // A blank path ignores the MIME type: the fresh name ends in ".png" even for image/jpeg.
  const std::string fresh = ensure_extension("   ", "image/jpeg");
  EXPECT_EQ(fresh.rfind(".nivra/generated/", 0), 0u);
  EXPECT_EQ(fresh.substr(fresh.size() - 4), ".png");
}

}  // namespace
}  // namespace agent::tools::image
