/*
 * Drives the preview middleware from the outside: the fixture writes a file, makes a token for it,
 * asks for the URL and compares status, headers and bytes. The store reads its time from the
 * fixture's now_, so expiry is tested by moving that value instead of sleeping. Behind the
 * middleware sits a small embedded index page, which shows what is passed on and what is not.
 * Separate tests cover the media table, the header values and the HTTP date functions.
 */
#include "desktop/shell/workspace_media.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/shell/frontend_assets.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The bytes a response carries, read from its file slice when it has one.
std::string BodyOf(const AssetResponse& r) {
  if (!r.file) return r.body;
  std::string out(static_cast<size_t>(r.file->length), '\0');
  // pread takes the slice's offset itself and leaves the descriptor's position alone; a short read
  // fails the test.
  EXPECT_EQ(::pread(r.file->fd->get(), out.data(), out.size(), r.file->offset), static_cast<ssize_t>(out.size()));
  return out;
}

class MediaTest : public ::testing::Test {
 protected:
  // The lambda reads now_ on each call, so a test that changes it moves the store's time at once.
  MediaTest() : store_([this] { return now_; }) {
    serve_ = workspaceMediaMiddleware([this] { return &store_; }, "")(
        [](const AssetRequest& req) { return serveEmbeddedFile(req, files_); });
  }
  // Size and time passed to create do not affect the answers, as serving takes both from the
  // opened file.
  std::string Token(const std::string& rel, const std::string& content, const std::string& name = "") {
    const std::string path = dir_.Write(rel, content).string();
    const std::string file = name.empty() ? std::filesystem::path(rel).filename().string() : name;
    auto [kind, mime] = previewMediaKind(path);
    return store_.create(path, file, mime, kind, static_cast<int64_t>(content.size()), Clock::now());
  }
  AssetResponse Get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string method = "GET") {
    return serve_({.method = std::move(method), .path = path, .headers = std::move(headers)});
  }

  Clock::time_point now_ = Clock::now();
  testing::TempDir dir_;
  MediaTokenStore store_;
  // Static, so that the handler lambdas can use it without capturing anything.
  static inline const std::vector<EmbeddedFile> files_ = {{"/index.html", "<html><head></head><body>页</body></html>"}};
  AssetHandler serve_;
};

// The last two cases have no extension: "png" lacks the dot, and in "dir.png/file" the dot belongs
// to the folder. Upper and mixed case must match as well.
TEST(MediaKind, MapsTheTableAndNothingElse) {
  struct Case {
    const char* path;
    const char* kind;
    const char* mime;
  } cases[] = {
      {"/a/b.PNG", "image", "image/png"},  {"x.jpeg", "image", "image/jpeg"},  {"x.JPG", "image", "image/jpeg"},
      {"x.svg", "image", "image/svg+xml"}, {"x.webp", "image", "image/webp"},  {"x.bmp", "image", "image/bmp"},
      {"x.gif", "image", "image/gif"},     {"案件/诉状.Pdf", "pdf", "application/pdf"}, {"x.docx", "", ""},
      {"png", "", ""},                     {"dir.png/file", "", ""},
  };
  for (const Case& c : cases) {
    auto [kind, mime] = previewMediaKind(c.path);
    EXPECT_EQ(kind, c.kind) << c.path;
    EXPECT_EQ(mime, c.mime) << c.path;
  }
}

// One case per form: bare token, quoted for the space, quoted with an escaped quote, and extended
// for non-ASCII. Each Chinese character takes three UTF-8 bytes, hence three escapes.
TEST(MediaHeaders, DispositionQuotesAndExtendsNames) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"a.png", "inline; filename=a.png"},
      {"my scan.png", "inline; filename=\"my scan.png\""},
      {"q\"uote.png", "inline; filename=\"q\\\"uote.png\""},
      {"证据.png", "inline; filename*=utf-8''%E8%AF%81%E6%8D%AE.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(contentDisposition("inline", c.name), c.want) << c.name;
  EXPECT_EQ(mediaURL("ab", "证据 1.png"), "/__vusk_workspace_media/ab/%E8%AF%81%E6%8D%AE%201.png");
  // An unescaped slash or question mark would end the segment or start a query.
  EXPECT_EQ(mediaURL("ab", "a/b?.png"), "/__vusk_workspace_media/ab/a%2Fb%3F.png");
}

TEST_F(MediaTest, ServesAPNGWithItsHeaders) {
  // The 8-byte PNG signature and ten digits, 18 bytes in all. The type comes from the extension,
  // not from these bytes.
  const std::string png = "\x89PNG\r\n\x1a\n0123456789";
  const std::string token = Token("p/scan.png", png);
  // 16 random bytes written as two hex digits each.
  EXPECT_EQ(token.size(), 32u);
  AssetResponse r = Get(mediaURL(token, "scan.png"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Content-Disposition"), "inline; filename=scan.png");
  EXPECT_EQ(r.Header("Cache-Control"), "private, max-age=600");
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(png.size()));
  // The policy goes with SVG files alone.
  EXPECT_FALSE(r.Header("Content-Security-Policy"));
  EXPECT_EQ(BodyOf(r), png);

  // No name part, and HEAD: the same headers, no body.
  AssetResponse head = Get("/__vusk_workspace_media/" + token, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD still states the length a GET would send.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(png.size()));
  EXPECT_FALSE(head.file);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(MediaTest, ByteRangesAreExact) {
  const std::string content = "0123456789abcdef";
  const std::string url = mediaURL(Token("r.png", content), "r.png");
  // The content is 16 bytes, so 15 is the last valid offset: "14-99" is clamped to it and "16-" is
  // past it. The last three cases, reversed, multiple and in another unit, are ignored and give
  // the whole file.
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/16"},
      {"bytes=10-", 206, "abcdef", "bytes 10-15/16"},
      {"bytes=-3", 206, "def", "bytes 13-15/16"},
      {"bytes=14-99", 206, "ef", "bytes 14-15/16"},
      {"bytes=0-0", 206, "0", "bytes 0-0/16"},
      {"bytes=16-", 416, "", "bytes */16"},
      {"bytes=5-2", 200, "0123456789abcdef", ""},
      {"bytes=0-1,4-5", 200, "0123456789abcdef", ""},
      {"items=0-1", 200, "0123456789abcdef", ""},
  };
  for (const Case& c : cases) {
    AssetResponse r = Get(url, {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    // The 416 carries a fixed message instead of file bytes, so its body is not compared.
    if (c.status != 416) {
      EXPECT_EQ(BodyOf(r), c.body) << c.range;
    }
    EXPECT_EQ(r.Header("Content-Range").value_or(""), c.content_range) << c.range;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.range;
  }
}

TEST_F(MediaTest, ALargeInnerRangeIsCutAndSaysSo) {
  const std::string path = (dir_.path() / "big.pdf").string();
  // truncate extends the empty file to 32 MiB without writing the data out.
  ASSERT_EQ(::truncate(dir_.Write("big.pdf", "").c_str(), kMaxMediaRangeBytes * 2), 0);
  const std::string token = store_.create(path, "big.pdf", "application/pdf", "pdf", 0, Clock::now());
  // Asks for offsets 1 to 33554430, one byte short of the end, so the cut applies. The answer
  // holds 16777216 bytes and, starting at 1, also ends at offset 16777216.
  AssetResponse inner = Get(mediaURL(token, "big.pdf"), {{"Range", "bytes=1-" + std::to_string(kMaxMediaRangeBytes * 2 - 2)}});
  EXPECT_EQ(inner.status, 206);
  EXPECT_EQ(inner.Header("Content-Range"), "bytes 1-" + std::to_string(kMaxMediaRangeBytes) + "/" +
                                               std::to_string(kMaxMediaRangeBytes * 2));
  EXPECT_EQ(inner.file->length, kMaxMediaRangeBytes);
  // Running to the end, it is streamed from the file whole.
  AssetResponse tail = Get(mediaURL(token, "big.pdf"), {{"Range", "bytes=1-"}});
  // Start plus length equals the file size here, so the cut does not apply and 33554431 bytes
  // remain.
  EXPECT_EQ(tail.file->length, kMaxMediaRangeBytes * 2 - 1);
}

TEST_F(MediaTest, ConditionalRequestsUseTheOpenedFile) {
  const std::string token = Token("c.png", "old contents");
  const std::string path = (dir_.path() / "c.png").string();
  const std::string url = mediaURL(token, "c.png");
  const std::string first = Get(url).Header("Last-Modified").value_or("");
  ASSERT_FALSE(first.empty());
  // The file's own date counts as unmodified, since the comparison includes equality.
  EXPECT_EQ(Get(url, {{"If-Modified-Since", first}}).status, 304);

  // Rewritten after the token was made: the new bytes, with the new file's own time, so a
  // cached copy or a resumed range never mixes the two versions.
  std::ofstream(path, std::ios::trunc) << "new contents, longer";
  // The access time is left alone and the modification time set 100 seconds ahead. Without this, a
  // rewrite within the same second would keep the old Last-Modified and the request below would
  // get a 304.
  struct timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  AssetResponse r = Get(url, {{"If-Modified-Since", first}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(BodyOf(r), "new contents, longer");
  EXPECT_NE(r.Header("Last-Modified"), first);
  // The old date no longer equals the file's time, so the range is dropped and the whole new file
  // comes back.
  AssetResponse stale = Get(url, {{"Range", "bytes=0-2"}, {"If-Range", first}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(BodyOf(stale), "new contents, longer");
}

// The content holds a script handler that would run if the file were opened inline; the attachment
// type and the policy are what this pins down.
TEST_F(MediaTest, SVGIsAnAttachmentUnderASandbox) {
  AssetResponse r = Get(mediaURL(Token("x.svg", "<svg onload='alert(1)'/>"), "x.svg"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=x.svg");
  EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox; default-src 'none'");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
}

// The name in the header is the one given to create, not the one on disk, which is z.pdf here.
TEST_F(MediaTest, ChineseNamesUseTheExtendedForm) {
  AssetResponse r = Get(mediaURL(Token("z.pdf", "%PDF-1.4", "起诉状.pdf"), "起诉状.pdf"));
  EXPECT_EQ(r.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(r.Header("Content-Disposition"), "inline; filename*=utf-8''%E8%B5%B7%E8%AF%89%E7%8A%B6.pdf");
}

TEST_F(MediaTest, RefusesWhatItCannotServe) {
  const std::string token = Token("g.png", "x");
  // The method is checked before the token, so even a valid token gives 405.
  EXPECT_EQ(Get(mediaURL(token, "g.png"), {}, "POST").status, 405);
  EXPECT_TRUE(Get(mediaURL(token, "g.png"), {}, "POST").body.empty());
  EXPECT_EQ(Get("/__vusk_workspace_media/").status, 404);
  // Both this URL and the one above leave an empty token, refused before the store is asked.
  EXPECT_EQ(Get("/__vusk_workspace_media//g.png").status, 404);
  // Right in length but never issued.
  EXPECT_EQ(Get(mediaURL(std::string(32, 'a'), "g.png")).status, 404);
  // Never passed on to the page's files, whatever the outcome.
  EXPECT_EQ(Get("/__vusk_workspace_media/index.html").status, 404);

  std::filesystem::remove(dir_.path() / "g.png");
  // The token is still live; it is opening the file that fails.
  EXPECT_EQ(Get(mediaURL(token, "g.png")).status, 404);
  // Not a regular file any more: a FIFO in its place is refused, not opened.
  ASSERT_EQ(::mkfifo((dir_.path() / "g.png").c_str(), 0600), 0);
  // Opening a FIFO for reading can block until a writer comes, so an answer at all matters here as
  // much as the 404.
  EXPECT_EQ(Get(mediaURL(token, "g.png")).status, 404);
}

TEST_F(MediaTest, TokensExpireAfterTenMinutes) {
  const std::string url = mediaURL(Token("t.png", "x"), "t.png");
  // Exactly at the expiry time the token still works, because get refuses only a later time; one
  // more second ends it.
  now_ += 600s;
  EXPECT_EQ(Get(url).status, 200);
  now_ += 1s;
  EXPECT_EQ(Get(url).status, 404);
}

TEST_F(MediaTest, The257thTokenEvictsTheFirst) {
  const std::string first = mediaURL(Token("f.png", "x"), "f.png");
  std::string second;
  // With the first token this makes 256, the limit; i == 1 is the second oldest and thus next in
  // line for eviction.
  for (int i = 1; i < 256; ++i) {
    std::string t = store_.create((dir_.path() / "f.png").string(), "f.png", "image/png", "image", 1, Clock::now());
    if (i == 1) second = mediaURL(t, "f.png");
  }
  EXPECT_EQ(Get(first).status, 200);  // 256 live tokens
  // Token 257 evicts exactly one, so the first is gone and the second must still answer.
  store_.create((dir_.path() / "f.png").string(), "f.png", "image/png", "image", 1, Clock::now());
  EXPECT_EQ(Get(first).status, 404);
  EXPECT_EQ(Get(second).status, 200);
}

TEST_F(MediaTest, OtherRequestsGoToThePage) {
  AssetResponse index = Get("/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html><head></head><body>页</body></html>");
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  // The root path gives the same page as /index.html.
  EXPECT_EQ(Get("/").body, index.body);
  EXPECT_EQ(Get("/missing.js").status, 404);

  AssetHandler injected = workspaceMediaMiddleware([this] { return &store_; }, "<script>x=1</script>")(
      [](const AssetRequest& req) { return serveEmbeddedFile(req, files_); });
  AssetResponse page = injected({.path = "/index.html"});
  EXPECT_EQ(page.body, "<html><head><script>x=1</script></head><body>页</body></html>");
  // Injection makes the page longer, so a length carried over from the embedded file would cut it
  // off.
  EXPECT_EQ(page.Header("Content-Length"), std::to_string(page.body.size()));
  AssetResponse head = injected({.method = "HEAD", .path = "/"});
  // HEAD has to state the length of the injected page, not of the embedded one.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(page.body.size()));
  EXPECT_TRUE(head.body.empty());
}

TEST(HTTPDate, RoundTrips) {
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(1766800000)), 1766800000);
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
  // A valid date followed by more text is refused as a whole rather than parsed up to the blank.
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
}

}  // namespace
}  // namespace vusk::desktop
