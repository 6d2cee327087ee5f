// Attachments against real files, links, ImageMagick-made images and a real X clipboard.
#include "internal/control/attachments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/attachment/attachment.h"
#include "internal/proc/command.h"
#include "internal/sessionaudit/audit.h"
#include "internal/store/base64.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::control {
namespace {

namespace fs = std::filesystem;

// Binary mode and the stream-buffer iterators keep NULs, newlines and spaces as they are, so
// results can be hashed or compared byte for byte. A file that cannot be opened reads as an empty
// string; the wait for Xvfb below counts on that while the display file has no number yet.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A real image made by ImageMagick.
std::string Make(const testing::TempDir& dir, const std::string& size, const std::string& name) {
  const std::string out = (dir / name).string();
  // ImageMagick picks the format from the extension in `name`, so "a.jpg" and "a.png" give a JPEG
  // and a PNG of the same red canvas.
  const std::string cmd = "convert -size " + size + " xc:red " + out + " >/dev/null 2>&1";
  // EXPECT only records the failure: the path is returned even when convert did not run, and a
  // later check in the calling test then fails as well.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

// The explicit length 29 keeps the embedded NULs; without it the string would end at the first
// one, right after the eight signature bytes. The vision test overwrites bytes 16 to 23 of a copy,
// so the layout must not shift.
const std::string kPngHead = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);

// The type is inserted unchecked, so a test can declare one that contradicts the bytes.
std::string URL(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," + store::Base64Encode(bytes);
}

// Label and content are tested against each other. SVG text labelled image/png fails on its
// content, a PNG labelled image/svg+xml fails on its label, and a JPEG labelled image/png is
// stored as .jpg. An upper-case type is accepted.
TEST(ControlAttachments, PastedImagesAreJudgedByTheirBytes) {
  testing::TempDir ws;
  testing::TempDir src;
  const std::string jpeg = ReadAll(Make(src, "8x8", "a.jpg"));
  const std::string png = ReadAll(Make(src, "8x8", "a.png"));
  // The "too large" row decodes to 29 + 10485760 bytes, just 29 over the limit, and begins like a
  // PNG, so the size message shows which check answered.
  struct Case {
    const char* name;
    std::string url;
    std::string want_error;  // empty: stored, with `want_ext`
    std::string want_ext;
  } cases[] = {
      {"not a data url", "hello", "unsupported pasted image", ""},
      {"empty type", "data:;base64," + store::Base64Encode(png), "unsupported pasted image", ""},
      {"no base64 marker", "data:image/png," + png, "unsupported pasted image", ""},
      {"svg as svg", URL("image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg'/>"),
       "pasted data is not a supported image", ""},
      {"svg as png", URL("image/png", "<svg xmlns='http://www.w3.org/2000/svg'/>"),
       "pasted data is not a supported image", ""},
      {"png as svg", URL("image/svg+xml", png), "unsupported image type: image/svg+xml", ""},
      {"jpeg as png", URL("image/png", jpeg), "", ".jpg"},
      {"png", URL("IMAGE/PNG", png), "", ".png"},
      {"too large", URL("image/png", kPngHead + std::string(kMaxImageAttachmentBytes, '\0')),
       "pasted image must be between 1 byte and 10 MB", ""},
  };
  for (const auto& c : cases) {
    auto r = SaveImageDataURL(ws.path().string(), c.url);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Text(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_TRUE(r->starts_with(".vusk/attachments/v1/")) << *r;
    EXPECT_TRUE(r->ends_with(c.want_ext)) << c.name << ": " << *r;
  }
  // '@' is outside the Base64 alphabet. Only the start of the message is compared, since the rest
  // is the decoder's own wording.
  auto bad = SaveImageDataURL(ws.path().string(), "data:image/png;base64,@@@");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Text().starts_with("decode pasted image: ")) << bad.error().Text();
}

// The table pins the edges of the extension rule: twelve characters after the dot are kept and
// thirteen give ".bin", only the last suffix of "archive.tar.gz" counts, the dot in "a.b/c"
// belongs to the folder, and a hyphen makes the suffix odd.
TEST(ControlAttachments, PastedFilesKeepASafeExtension) {
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {{"Report.PDF", ".pdf"},       {"archive.tar.gz", ".gz"}, {"README", ".bin"},
               {"x.abcdefghijkl", ".abcdefghijkl"}, {"x.abcdefghijklm", ".bin"}, {"a.b/c", ".bin"},
               {"x.p-f", ".bin"}};
  testing::TempDir ws;
  for (const auto& c : cases) {
    EXPECT_EQ(AttachmentExtension(c.name), c.ext) << c.name;
  }
  // The stored name takes nothing but the lower-cased extension from the pasted one, so a name
  // outside ASCII must work too.
  auto saved = SaveAttachmentDataURL(ws.path().string(), "起诉状.PDF", URL("application/pdf", "%PDF-1.4"));
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  EXPECT_TRUE(saved->starts_with(".vusk/attachments/clipboard-")) << *saved;
  EXPECT_TRUE(saved->ends_with(".pdf"));
  EXPECT_EQ(ReadAll(ws.path() / *saved), "%PDF-1.4");
  struct stat st {};
  ASSERT_EQ(::stat((ws.path() / *saved).c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving the permissions alone to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((ws.path() / ".vusk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The URL is well formed but carries no bytes, so the lower size limit has to refuse it rather
  // than the URL parser.
  auto empty = SaveAttachmentDataURL(ws.path().string(), "a.txt", "data:text/plain;base64,");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "attachment must be between 1 byte and 25 MB");
}

TEST(ControlAttachments, DroppedFilesMustBePlainFilesInsideTheLimits) {
  testing::TempDir ws;
  testing::TempDir src;
  const std::string png = Make(src, "8x8", "scan.png");
  // The link points to an image that is accepted under its own path, so a refusal can only come
  // from the link itself.
  fs::create_symlink(png, src / "link.png");
  // This file and the next sit on both sides of the limit: 26214401 bytes must fail and 26214400
  // must pass. The second is also well over the 10485760 bytes allowed for an image and serves
  // that row too.
  src.Write("big.bin", std::string(kMaxFileAttachmentBytes + 1, 'x'));
  src.Write("limit.bin", std::string(kMaxFileAttachmentBytes, 'x'));
  // Nobody ever writes to this pipe. A plain blocking open for reading would wait for a writer and
  // hang the test, so the source has to be recognised as no regular file without such a wait.
  ASSERT_EQ(::mkfifo((src / "fifo.png").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool image;
    std::string source;
    std::string want_error;
  } cases[] = {
      {"image", true, png, ""},
      {"linked image", true, (src / "link.png").string(), "pasted image path must not be a symlink"},
      {"linked file", false, (src / "link.png").string(), "attachment path must not be a symlink"},
      {"fifo", true, (src / "fifo.png").string(), "pasted image must be between 1 byte and 10 MB"},
      {"folder", false, src.path().string(), "attachment must be between 1 byte and 25 MB"},
      {"over the file limit", false, (src / "big.bin").string(), "attachment must be between 1 byte and 25 MB"},
      {"at the file limit", false, (src / "limit.bin").string(), ""},
      {"large file as image", true, (src / "limit.bin").string(), "pasted image must be between 1 byte and 10 MB"},
  };
  for (const auto& c : cases) {
    auto r = c.image ? SaveImageFile(ws.path().string(), c.source) : SaveAttachmentFile(ws.path().string(), c.source);
    if (c.want_error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Text(), c.want_error) << c.name;
    }
  }
}

TEST(ControlAttachments, LinkedAttachmentFoldersAreRefused) {
  testing::TempDir ws;
  testing::TempDir outside;
  testing::TempDir src;
  const std::string png = Make(src, "8x8", "scan.png");
  // Here the parent folder is the link. Both save functions are tried, because each must refuse it
  // before creating anything below.
  fs::create_directory_symlink(outside.path(), ws.path() / ".vusk");
  for (bool image : {true, false}) {
    auto r = image ? SaveImageFile(ws.path().string(), png) : SaveAttachmentFile(ws.path().string(), png);
    EXPECT_FALSE(r.ok()) << image;
  }
  EXPECT_TRUE(fs::is_empty(outside.path())) << "nothing written through the link";
  // fs::remove deletes the link and not the folder it points to, so `outside` still exists for the
  // second half, where .vusk is real and only attachments is a link.
  fs::remove(ws.path() / ".vusk");
  fs::create_directories(ws.path() / ".vusk");
  fs::create_directory_symlink(outside.path(), ws.path() / ".vusk/attachments");
  auto r = SaveAttachmentFile(ws.path().string(), png);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "attachment directory must not be a symlink");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// The rows separate the ways a path can be refused: the folder itself, an absolute path, a step
// upwards, a link in the middle, a link at the end, and content that is no image. The last row
// shows that real subfolders can be read.
TEST(ControlAttachments, ReadBackStaysInsideTheAttachmentsFolder) {
  testing::TempDir ws;
  testing::TempDir src;
  auto saved = SaveImageFile(ws.path().string(), Make(src, "8x8", "scan.png"));
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  auto url = ImageDataURL(ws.path().string(), *saved);
  ASSERT_TRUE(url.ok()) << url.error().Text();
  EXPECT_TRUE(url->starts_with("data:image/png;base64,"));

  fs::create_directories(ws.path() / ".vusk/attachments/real");
  fs::copy_file(ws.path() / *saved, ws.path() / ".vusk/attachments/real/x.png");
  // Both links lead to places inside the attachments folder, so a check of the resolved target
  // alone would let them through; the links themselves must be refused.
  fs::create_directory_symlink(ws.path() / ".vusk/attachments/real", ws.path() / ".vusk/attachments/mid");
  fs::create_symlink(ws.path() / *saved, ws.path() / ".vusk/attachments/link.png");
  ws.Write(".vusk/attachments/note.txt", "not an image");
  struct Case {
    const char* path;
    std::string want_error;
  } cases[] = {
      {".vusk/attachments", "attachment path is outside .vusk/attachments"},
      {".vusk/attachments/", "attachment path is outside .vusk/attachments"},
      {"/tmp/x.png", "attachment path must be relative"},
      {"../x.png", "attachment path is outside .vusk/attachments"},
      {".vusk/attachments/../other.png", "attachment path is outside .vusk/attachments"},
      {".vusk/attachments/mid/x.png", "attachment path must not contain symlinks"},
      {".vusk/attachments/link.png", "attachment path must not be a symlink"},
      {".vusk/attachments/note.txt", "attachment is not an image"},
      {".vusk/attachments/real/x.png", ""},
  };
  for (const auto& c : cases) {
    auto r = ImageDataURL(ws.path().string(), c.path);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.ok()) << c.path << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().Text(), c.want_error) << c.path;
    }
  }
}

// The longer side becomes 1568 and the other follows in whole numbers: 3000 * 1568 / 4000 = 1176
// and 1000 * 1568 / 4000 = 392. The 1568-pixel row lies exactly on the limit and must not be
// touched.
TEST(ControlAttachments, VisionCopiesAreScaledToTheLongestSide) {
  testing::TempDir ws;
  testing::TempDir src;
  struct Case {
    const char* size;
    const char* name;
    const char* want_type;
    int64_t want_w, want_h;
  } cases[] = {
      {"4000x3000", "wide.jpg", "image/jpeg", 1568, 1176},
      {"1000x4000", "tall.png", "image/png", 392, 1568},
      {"1568x1000", "fits.png", "image/png", 1568, 1000},
      {"2000x1000", "anim.gif", "image/png", 1568, 784},
  };
  for (const auto& c : cases) {
    const std::string file = Make(src, c.size, c.name);
    auto saved = SaveImageFile(ws.path().string(), file);
    ASSERT_TRUE(saved.ok()) << c.name << ": " << saved.error().Text();
    const std::string raw = ReadAll(file);
    const std::string ext = fs::path(c.name).extension().string();
    // The stored name is the hash of the source bytes, which shows that saving does not re-encode;
    // scaling happens only when the image is read back.
    EXPECT_EQ(*saved, ".vusk/attachments/v1/" + sessionaudit::Sha256Hex(raw) + ext) << c.name;
    auto url = VisionImageDataURL(ws.path().string(), *saved);
    ASSERT_TRUE(url.ok()) << c.name << ": " << url.error().Text();
    const std::string prefix = "data:" + std::string(c.want_type) + ";base64,";
    ASSERT_TRUE(url->starts_with(prefix)) << c.name << ": " << url->substr(0, 40);
    auto bytes = store::Base64Decode(url->substr(prefix.size()));
    ASSERT_TRUE(bytes.ok());
    // Decoding with the expected type checks that the bytes really have the format the URL
    // announces.
    auto dims = attachment::DecodeImageSize(*bytes, c.want_type);
    ASSERT_TRUE(dims.ok()) << c.name;
    EXPECT_EQ(dims->width, c.want_w) << c.name;
    EXPECT_EQ(dims->height, c.want_h) << c.name;
    if (std::string(c.name) == "fits.png") EXPECT_EQ(*bytes, raw) << "small images are sent as they are";
  }
  // Over the pixel limit: the header alone decides, nothing is decoded.
  std::string huge = kPngHead;
  // 0x2328 is 9000, so the header claims 9000 * 9000 = 81000000 pixels, above the limit of
  // 50000000.
  huge[16] = 0, huge[17] = 0, huge[18] = 0x23, huge[19] = 0x28;  // width 9000
  huge[20] = 0, huge[21] = 0, huge[22] = 0x23, huge[23] = 0x28;  // height 9000
  auto [out, type] = CompressForVision(huge, "image/png");
  EXPECT_EQ(out, huge);
  EXPECT_EQ(type, "image/png");
}

// Saving in parallel would expose shared state, such as a changed current directory, by putting a
// file under the wrong root.
TEST(ControlAttachments, TwoWorkspacesSavedAtOnceKeepTheirOwnFiles) {
  testing::TempDir a, b;
  std::string ra, rb;
  // Each thread writes only its own string, and both are joined before the strings are read. A
  // failed save becomes an empty string, so the assertions stay on the main thread.
  std::thread ta([&] { ra = SaveAttachmentDataURL(a.path().string(), "a.txt", URL("text/plain", "甲方")).value_or(""); });
  std::thread tb([&] { rb = SaveAttachmentDataURL(b.path().string(), "b.txt", URL("text/plain", "乙方")).value_or(""); });
  ta.join();
  tb.join();
  ASSERT_FALSE(ra.empty());
  ASSERT_FALSE(rb.empty());
  EXPECT_EQ(ReadAll(a.path() / ra), "甲方");
  EXPECT_EQ(ReadAll(b.path() / rb), "乙方");
  // This needs the two names to differ as well: if both saves had picked the same relative name,
  // the other workspace's path would exist here.
  EXPECT_FALSE(fs::exists(a.path() / rb));
  EXPECT_FALSE(fs::exists(b.path() / ra));
}

TEST(ControlAttachments, ClipboardWithoutAReaderOrAnImage) {
  testing::TempDir ws;
  {
    // The workspace holds no programs, so neither clipboard reader can be found. The block ends
    // the override before LookPath searches the real PATH below.
    testing::EnvOverride path("PATH", ws.path().string());
    testing::EnvOverride wayland("WAYLAND_DISPLAY", "");
    auto r = SaveClipboardImage(ws.path().string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "clipboard does not contain a supported image");
  }
  if (proc::LookPath("Xvfb").empty() || proc::LookPath("xclip").empty()) {
    GTEST_SKIP() << "Xvfb and xclip are installed by scripts/install-deps.sh --tests";
  }
  testing::TempDir src;
  const std::string png = Make(src, "8x8", "clip.png");
  // The server picks a free display and writes its number once it accepts clients.
  const std::string numbers = (src / "display").string();
  // Xvfb writes its display number to descriptor 3, which the shell sends to a file. The trailing
  // & lets system() return at once, and $! saves the process id for the kill at the end.
  const std::string start = "Xvfb -displayfd 3 -nolisten tcp 3>" + numbers + " >/dev/null 2>&1 & echo $! > " +
                            (src / "xvfb.pid").string();
  ASSERT_EQ(std::system(start.c_str()), 0);
  std::string number;
  ASSERT_TRUE(::vusk::testing::WaitUntil([&] {
    number = ReadAll(numbers);
    // The final newline marks a complete number; without this check a poll could catch "1" of
    // "12".
    return !number.empty() && number.back() == '\n';
  })) << "Xvfb did not become ready";
  number.pop_back();
  const std::string display = ":" + number;
  testing::EnvOverride disp("DISPLAY", display);
  testing::EnvOverride wayland("WAYLAND_DISPLAY", "");
  // xclip -i stays to serve the selection.
  const std::string put = "xclip -selection clipboard -t image/png -i " + png + " 2>/dev/null";
  ASSERT_EQ(std::system(put.c_str()), 0);
  auto r = SaveClipboardImage(ws.path().string());
  // The server is stopped before the result is asserted, because a failing ASSERT returns from the
  // test at once.
  std::system(("kill $(cat " + (src / "xvfb.pid").string() + ") 2>/dev/null").c_str());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(ReadAll(ws.path() / *r), ReadAll(png));
}

}  // namespace
}  // namespace vusk::control
