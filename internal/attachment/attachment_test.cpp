/*
 * Checks the image store from outside, through SaveImage and ReadDataURL on a temporary workspace.
 * Small builders make image headers by hand, with just enough bytes for the type and size to be
 * read. The tests then save, read back, and look at the store folder itself: what is stored, under
 * which name and mode, and that no temporary file stays. The later tests damage objects, plant
 * links and special files, and make a write fail, expecting an error each time.
 */
#include "internal/attachment/attachment.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sessionaudit/audit.h"
#include "tests/support/temp_dir.h"

namespace vusk::attachment {
namespace {

namespace fs = std::filesystem;

// The header is 8 + 4 + 4 + 8 + 5 = 29 bytes, with width at offset 16 and height at 20, both
// big-endian. The padding takes the place of the checksum and pixel data, so the result is good
// for reading the size but not for decoding. More padding makes a bigger file with the same
// dimensions.
std::string Png(uint32_t w, uint32_t h, size_t pad = 16) {
  // The explicit length matters in these builders: without it a string literal with zero bytes
  // would end at the first one.
  std::string s("\x89PNG\r\n\x1a\n", 8);
  s += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (uint32_t v : {w, h}) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
  }
  s += std::string("\x08\x02\0\0\0", 5);
  return s + std::string(pad, '\0');
}

std::string Jpeg(uint16_t w, uint16_t h) {
  std::string s("\xFF\xD8\xFF\xE0\x00\x04\x4A\x46", 8);  // SOI and a short APP0
  s += std::string("\xFF\xC0\x00\x0B\x08", 5);
  // JPEG stores the height before the width, high byte first: 640x480 gives 01 E0, then 02 80.
  s += static_cast<char>(h >> 8);
  s += static_cast<char>(h & 0xFF);
  s += static_cast<char>(w >> 8);
  s += static_cast<char>(w & 0xFF);
  return s + std::string("\x01\x01\x11\x00\xFF\xD9", 6);
}

std::string Gif(uint16_t w, uint16_t h) {
  std::string s = "GIF89a";
  // GIF puts the width first, low byte first: 5x4 gives 05 00 04 00.
  s += static_cast<char>(w & 0xFF);
  s += static_cast<char>(w >> 8);
  s += static_cast<char>(h & 0xFF);
  s += static_cast<char>(h >> 8);
  return s + std::string("\x00\x00\x00\x3B", 4);
}

// The size fields hold the dimension minus one in three bytes, low byte first: a width of 300 is
// stored as 299, or 2B 01 00. Both arguments must be at least 1, or the subtraction wraps.
std::string WebpVP8X(uint32_t w, uint32_t h) {
  std::string s = "RIFF" + std::string("\x16\0\0\0", 4) + "WEBPVP8X" + std::string("\x0a\0\0\0", 4);
  s += std::string(4, '\0');
  for (uint32_t v : {w - 1, h - 1}) {
    for (int shift = 0; shift < 24; shift += 8) s += static_cast<char>((v >> shift) & 0xFF);
  }
  return s;
}

// Counts names starting with a dot too, so a temporary file left behind shows up. Throws if the
// folder is missing.
size_t CountEntries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(SaveImage, TheSameImageTwiceIsOneObjectNamedByItsHash) {
  testing::TempDir ws;
  std::string png = Png(3, 2);
  auto first = SaveImage(ws.path().string(), png, "image/png", "scans/合同.png");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // No type and no name this time: the object's path must depend on the bytes alone.
  auto second = SaveImage(ws.path().string(), png, "", "");
  ASSERT_TRUE(second.ok()) << second.error().Text();
  std::string hex = sessionaudit::Sha256Hex(png);
  EXPECT_EQ(first->Ref.AttachmentID, "sha256:" + hex);
  EXPECT_EQ(first->RelativePath, ".vusk/attachments/v1/" + hex + ".png");
  EXPECT_EQ(second->RelativePath, first->RelativePath);
  // Just the last part of the given name is kept, without "scans/".
  EXPECT_EQ(first->Ref.Name, "合同.png");
  EXPECT_EQ(second->Ref.Name, "");
  EXPECT_EQ(first->Ref.Width, 3);
  EXPECT_EQ(first->Ref.Height, 2);
  EXPECT_EQ(first->Ref.Bytes, static_cast<int64_t>(png.size()));
  fs::path dir = ws.path() / ".vusk/attachments/v1";
  EXPECT_EQ(CountEntries(dir), 1u) << "one object and no temporary file";
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / (hex + ".png")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(testing::ReadFile(dir / (hex + ".png")), png);

  auto url = ReadDataURL(ws.path().string(), first->Ref);
  ASSERT_TRUE(url.ok()) << url.error().Text();
  // The text after the comma is the start of the PNG signature in base64, which shows that the raw
  // bytes were encoded.
  EXPECT_EQ(url->rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u) << *url;
}

// Writers of the same image and of other images at once, with readers between them: every
// call succeeds, each object is whole, and no temporary file stays.
TEST(SaveImage, ConcurrentWritersAndReaders) {
  testing::TempDir ws;
  std::vector<std::string> images;
  // Each size gives different bytes and so a different object. The padding makes each write long
  // enough for the threads to overlap.
  for (uint32_t i = 1; i <= 4; i++) images.push_back(Png(i, i, 256 * 1024));
  // Stored before the threads start, so that a reader has an object to find from its first round.
  auto first = SaveImage(ws.path().string(), images[0], "", "");
  ASSERT_TRUE(first.ok());
  std::atomic<int> failures{0};
  {
    // The threads join when the block ends, so the checks after it see the final count and folder.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 5; round++) {
          // In round 0 threads 0 and 4 both save images[0], so writers of equal and of different
          // images run side by side. In all, 40 saves share 4 objects.
          if (!SaveImage(ws.path().string(), images[static_cast<size_t>((t + round) % 4)], "", "").ok()) failures++;
          if (!ReadDataURL(ws.path().string(), first->Ref).ok()) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(CountEntries(ws.path() / ".vusk/attachments/v1"), images.size());
}

TEST(SaveImage, TheBytesDecideTheMediaType) {
  testing::TempDir ws;
  // The last three fields are compared just for accepted images. In the expected texts, "(0x5)" is
  // width 0 by height 5, not a hexadecimal number. The truncated PNG stops at byte 20, after the
  // width and before the height, so its type is still recognised and the size is what fails.
  struct Case {
    const char* name;
    std::string raw;
    const char* declared;
    const char* want_error;  // empty: accepted
    const char* want_mime;
    int64_t w, h;
  };
  const Case cases[] = {
      {"jpeg declared jpg", Jpeg(640, 480), "image/jpg", "", "image/jpeg", 640, 480},
      {"jpeg upper case", Jpeg(7, 9), "  IMAGE/JPEG ", "", "image/jpeg", 7, 9},
      {"gif", Gif(5, 4), "", "", "image/gif", 5, 4},
      {"webp", WebpVP8X(300, 200), "image/webp", "", "image/webp", 300, 200},
      {"png claimed as jpeg", Png(1, 1), "image/jpeg", "image media type does not match its bytes", "", 0, 0},
      {"text claiming png", "just some text, not an image at all", "image/png",
       "image media type does not match its bytes", "", 0, 0},
      {"bmp", "BM" + std::string(60, '\0'), "", "image media type does not match its bytes", "", 0, 0},
      {"empty", "", "image/png", "image must be between 1 byte and 10 MB", "", 0, 0},
      {"one byte too many", std::string(kMaxImageBytes + 1, '\0'), "", "image must be between 1 byte and 10 MB", "", 0, 0},
      {"png without pixels", Png(0, 5), "", "decode image metadata: image has no pixels (0x5)", "", 0, 0},
      {"truncated png", Png(1, 1).substr(0, 20), "", "decode image metadata: unexpected EOF", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto saved = SaveImage(ws.path().string(), c.raw, c.declared, "");
    if (std::string(c.want_error).empty()) {
      ASSERT_TRUE(saved.ok()) << c.name << ": " << saved.error().Text();
      EXPECT_EQ(saved->Ref.MediaType, c.want_mime) << c.name;
      EXPECT_EQ(saved->Ref.Width, c.w) << c.name;
      EXPECT_EQ(saved->Ref.Height, c.h) << c.name;
      EXPECT_TRUE(ReadDataURL(ws.path().string(), saved->Ref).ok()) << c.name;
    } else {
      ASSERT_FALSE(saved.ok()) << c.name;
      EXPECT_EQ(saved.error().Text(), c.want_error) << c.name;
    }
  }
  // Exactly the upper bound is accepted.
  std::string big = Png(2, 2, kMaxImageBytes - Png(2, 2, 0).size());
  // Png(2, 2, 0) is 29 bytes, so the padding is 10485760 - 29 = 10485731.
  ASSERT_EQ(big.size(), static_cast<size_t>(kMaxImageBytes));
  EXPECT_TRUE(SaveImage(ws.path().string(), big, "", "").ok());
}

TEST(SaveImage, ABlankWorkspaceIsTheCurrentDirectory) {
  testing::TempDir ws;
  fs::path old = fs::current_path();
  fs::current_path(ws.path());
  auto saved = SaveImage("  ", Gif(1, 1), "", "");
  // The current directory belongs to the whole process, so it is put back before the first ASSERT,
  // which would leave the test on failure.
  fs::current_path(old);
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  EXPECT_TRUE(fs::exists(ws.path() / saved->RelativePath));
}

TEST(SaveImage, AForeignObjectUnderTheNameIsACollision) {
  testing::TempDir ws;
  std::string png = Png(4, 4);
  std::string hex = sessionaudit::Sha256Hex(png);
  std::string same_length(png.size(), 'x');
  // One foreign file has the right length, so comparing sizes alone would let it pass; the other
  // differs in length as well.
  for (const std::string& other : {same_length, std::string("short")}) {
    ws.Write(".vusk/attachments/v1/" + hex + ".png", other);
    auto saved = SaveImage(ws.path().string(), png, "", "");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().Text(), "content-addressed attachment collision");
    EXPECT_EQ(ws.Read(".vusk/attachments/v1/" + hex + ".png"), other) << "never overwritten";
    // The foreign file is the one entry, so the refused save left no temporary file.
    EXPECT_EQ(CountEntries(ws.path() / ".vusk/attachments/v1"), 1u);
  }
}

TEST(ReadDataURL, RefusesReferencesAndObjectsThatDoNotMatch) {
  testing::TempDir ws;
  testing::TempDir outside;
  std::string png = Png(8, 6);
  auto saved = SaveImage(ws.path().string(), png, "", "");
  ASSERT_TRUE(saved.ok());
  const provider::ImageAttachmentRef good = saved->Ref;
  const std::string id = good.AttachmentID;
  fs::path object = ws.path() / saved->RelativePath;

  // Changes one field of a reference that is otherwise right, so each case can fail for that field
  // alone.
  auto with = [&](auto change) {
    provider::ImageAttachmentRef r = good;
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    provider::ImageAttachmentRef ref;
    std::string want;
  };
  const Case cases[] = {
      {"63 digits", with([](auto& r) { r.AttachmentID.pop_back(); }), "invalid attachment id"},
      {"non-hex digit", with([](auto& r) { r.AttachmentID.back() = 'g'; }), "invalid attachment id"},
      {"bmp", with([](auto& r) { r.MediaType = "image/bmp"; }), "unsupported attachment media type"},
      {"wrong width", with([](auto& r) { r.Width = 9; }), "attachment " + id + " dimensions mismatch"},
      {"wrong length", with([](auto& r) { r.Bytes = 3; }), "attachment object is not the expected regular file"},
  };
  for (const auto& c : cases) {
    auto url = ReadDataURL(ws.path().string(), c.ref);
    ASSERT_FALSE(url.ok()) << c.name;
    EXPECT_EQ(url.error().Text(), c.want) << c.name;
  }

  std::string flipped = png;
  // Byte 30 lies in the padding after the 29-byte header. Type, length and dimensions still match,
  // and the hash is left to notice the change.
  flipped[30] ^= 0x01;
  // The stream is a temporary, so it is flushed and closed before the read on the next line.
  std::ofstream(object, std::ios::binary | std::ios::trunc) << flipped;
  EXPECT_EQ(ReadDataURL(ws.path().string(), good).error().Text(),
            "attachment " + id + " failed integrity verification");

  // A link to an equal file outside the folder is not the stored object.
  fs::path copy = outside.Write("copy.png", png);
  fs::remove(object);
  // The linked file holds the right bytes and would pass the hash, so the refusal must come from
  // the link.
  fs::create_symlink(copy, object);
  EXPECT_EQ(ReadDataURL(ws.path().string(), good).error().Text(),
            "attachment object is not the expected regular file");
}

// Folders of the store that are links, and objects that are no regular files, are refused
// without blocking and without a byte read or written outside the workspace.
TEST(SaveImage, LinksAndSpecialFilesInTheStoreAreRefused) {
  std::string png = Png(5, 3);
  std::string object = ".vusk/attachments/v1/" + sessionaudit::Sha256Hex(png) + ".png";
  struct Case {
    const char* name;
    std::function<void(const fs::path& ws, const fs::path& outside)> arrange;
    // True where a folder on the way is the link, so that a valid object can still be placed
    // through it. False where the object's own path is already taken by a FIFO or a link.
    bool folder_link = true;
  } cases[] = {
      {"workspace folder .vusk links outside",
       [](const fs::path& ws, const fs::path& out) { fs::create_directory_symlink(out, ws / ".vusk"); }},
      {"attachments folder links outside",
       [](const fs::path& ws, const fs::path& out) {
         fs::create_directories(ws / ".vusk");
         fs::create_directory_symlink(out, ws / ".vusk/attachments");
       }},
      {"version folder links outside",
       [](const fs::path& ws, const fs::path& out) {
         fs::create_directories(ws / ".vusk/attachments");
         fs::create_directory_symlink(out, ws / ".vusk/attachments/v1");
       }},
      {"object is a FIFO",
       [&](const fs::path& ws, const fs::path&) {
         // No process writes to this FIFO, so a plain blocking open for reading would hang the
         // test.
         fs::create_directories(ws / ".vusk/attachments/v1");
         ASSERT_EQ(::mkfifo((ws / object).c_str(), 0600), 0);
       },
       false},
      {"object links to /dev/zero",
       [&](const fs::path& ws, const fs::path&) {
         fs::create_directories(ws / ".vusk/attachments/v1");
         // A read that followed this link would never reach an end of file.
         fs::create_symlink("/dev/zero", ws / object);
       },
       false},
  };
  for (const auto& c : cases) {
    testing::TempDir ws;
    testing::TempDir outside;
    c.arrange(ws.path(), outside.path());
    auto saved = SaveImage(ws.path().string(), png, "", "");
    EXPECT_FALSE(saved.ok()) << c.name;
    // Counted before the next block, which itself writes through the links into the outside
    // folder.
    EXPECT_EQ(CountEntries(outside.path()), 0u) << c.name;

    // A whole, valid object reached only through the links is still not read.
    if (c.folder_link) {
      fs::create_directories((ws.path() / object).parent_path());
      std::ofstream(ws.path() / object, std::ios::binary) << png;
    }
    // Built by hand, as the refused save returned no reference. Its fields fit the image, so a
    // mismatch can't be what makes the read fail.
    provider::ImageAttachmentRef ref{.AttachmentID = "sha256:" + sessionaudit::Sha256Hex(png),
                                     .MediaType = "image/png",
                                     .Bytes = static_cast<int64_t>(png.size()),
                                     .Width = 5,
                                     .Height = 3};
    EXPECT_FALSE(ReadDataURL(ws.path().string(), ref).ok()) << c.name;
  }
}

// A write that fails half-way (here the file-size limit, as a full disk would) is reported, and
// neither an object nor a temporary file is left behind.
TEST(SaveImage, AFailedWriteLeavesNothing) {
  testing::TempDir ws;
  std::string png = Png(4, 4, 64 * 1024);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Passing the file-size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, write fails with an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // The image has 65536 + 29 = 65565 bytes, so the first 4096 can be written before the limit
  // stops the rest. Lowering just the soft limit lets the process raise it again.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = SaveImage(ws.path().string(), png, "", "");
  ::setrlimit(RLIMIT_FSIZE, &before);
  // Limit and handler are restored before the checks, since a failed ASSERT would leave both
  // changed for later tests.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(saved.ok());
  // Shows that the failure came from writing and not from an earlier check of the image.
  EXPECT_NE(saved.error().Text().find("write"), std::string::npos) << saved.error().Text();
  EXPECT_EQ(CountEntries(ws.path() / ".vusk/attachments/v1"), 0u);
}

}  // namespace
}  // namespace vusk::attachment
