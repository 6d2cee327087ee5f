/*
 * Checks how "@" tokens in an input line become context blocks, image attachments and notes, using
 * real files in temporary folders. Most tests share a fixture that fills a workspace with two
 * files and two symbolic links and passes it to the resolver as the root, with a resource reader
 * that only echoes its arguments. A test adds the files it needs, resolves a line, and often
 * compares the complete block or list of notes, so wording, separators and order are part of what
 * is checked. The later tests work without a root, through the scoped entry points or with HOME
 * moved, to fix the borders of what may be read, and one covers input lines that are themselves
 * paths.
 */
#include "internal/fileref/refs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/fileref/test_pdf.h"
#include "internal/proc/command.h"
#include "internal/sessionaudit/audit.h"
#include "tests/support/temp_dir.h"

namespace vusk::fileref {
namespace {

namespace fs = std::filesystem;

}  // namespace

// Lets gtest print a reference readably when a comparison fails. It must stand in the namespace of
// Ref and outside the unnamed one, because gtest finds it by argument-dependent lookup, which does
// not look into the unnamed namespace.
void PrintTo(const Ref& r, std::ostream* os) {
  *os << "{" << static_cast<int>(r.kind) << " " << r.server << " " << r.uri << " " << r.path
      << " " << r.raw << "}";
}

namespace {

using vusk::testing::TempDir;

// Builds the signature and header of a PNG followed by 16 filler bytes, with no pixel data or
// checksum. The size is the same for every width and height: 8 + 4 + 4 + 8 + 5 + 16 = 45 bytes,
// the number FileContentLimits expects in its image text. A different `fill` gives different bytes
// under the same header.
std::string Png(uint32_t w, uint32_t h, char fill = '\0') {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  // The explicit lengths here and below keep the NUL bytes; a string made from the bare literal
  // would end at the first one.
  s += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (uint32_t v : {w, h}) {
    // PNG stores its integers with the high byte first, so a width of 3 becomes 00 00 00 03.
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
  }
  s += std::string("\x08\x02\0\0\0", 5);
  return s + std::string(16, fill);
}

// The newline before the closing tag is added even when the body ends in one, so expected bodies
// are written without it.
std::string FileBlock(const std::string& path, const std::string& body) {
  return "<file path=\"" + path + "\">\n" + body + "\n</file>";
}

TEST(RefTokens, PunctuationAndDuplicates) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"see @a.txt, and again @a.txt.", {"a.txt"}},
      {"(@docs/合同.md) @b.txt!? @c]", {"docs/合同.md", "b.txt", "c"}},
      {"@ @. @,;", {}},
      {"mail a@b.com and @x@y", {"b.com", "x@y"}},
      {"tab\t@one\n@two", {"one", "two"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRefTokens(c.line), c.want) << c.line;
  }
}

class RefsInRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ws.Write("a.txt", "alpha");
    ws.Write("sub/b.md", "beta");
    // One link leads out of the workspace and the other to a file inside it, so a test can tell a
    // refusal of links from a mere check of where they end.
    fs::create_symlink("/etc", ws / "out");
    fs::create_symlink(ws / "a.txt", ws / "in");
    host.root = ws.path().string();
    host.servers = {"docs"};
    // The answer repeats both arguments, so the expected block also proves that the token was
    // split at the right colon.
    host.read_resource = [](const Context&, const std::string& server, const std::string& uri) {
      return Result<std::string>(server + " says " + uri);
    };
  }
  TempDir ws;
  TempDir outside;
  RefHost host;
};

TEST_F(RefsInRoot, DetectionKeepsOnlyWhatResolvesBelowTheRoot) {
  outside.Write("secret.txt", "s");
  struct Case {
    std::string line;
    std::vector<Ref> want;
  };
  // `path` holds the cleaned path relative to the root and `raw` the spelling the user typed, so
  // four spellings of a.txt or sub/b.md are checked for both. A resource needs a connected server
  // and a URI: "docs:" lacks the URI, ":docs" the server, and "other" is not connected. Below the
  // attachment folder the extension alone separates image, recording and plain file.
  const Case cases[] = {
      {"@a.txt", {{RefKind::kFile, "", "", "a.txt", "a.txt"}}},
      {"@./sub/../a.txt", {{RefKind::kFile, "", "", "a.txt", "./sub/../a.txt"}}},
      {"@" + (ws / "sub/b.md").string(), {{RefKind::kFile, "", "", "sub/b.md", (ws / "sub/b.md").string()}}},
      {"@../" + ws.path().filename().string() + "/a.txt", {{RefKind::kFile, "", "", "a.txt", "../" + ws.path().filename().string() + "/a.txt"}}},
      {"@../x @/etc/passwd @" + (outside / "secret.txt").string(), {}},
      {"@out/passwd @out @in", {}},  // links are never followed, also inside
      {"@missing.txt @sub", {{RefKind::kFile, "", "", "sub", "sub"}}},
      {"@docs:guide/start @docs: @:docs @other:x",
       {{RefKind::kResource, "docs", "guide/start", "", "docs:guide/start"}}},
      {"@.vusk/attachments/v1/x.png @.vusk/attachments/v1/r.m4a @.vusk/attachments/v1/n.txt",
       {{RefKind::kImage, "", "", ".vusk/attachments/v1/x.png", ".vusk/attachments/v1/x.png"},
        {RefKind::kAudio, "", "", ".vusk/attachments/v1/r.m4a", ".vusk/attachments/v1/r.m4a"},
        {RefKind::kFile, "", "", ".vusk/attachments/v1/n.txt", ".vusk/attachments/v1/n.txt"}}},
  };
  // The table above holds only strings, so these files need to exist only before the loop looks
  // them up.
  ws.Write(".vusk/attachments/v1/x.png", Png(1, 1));
  ws.Write(".vusk/attachments/v1/r.m4a", "audio");
  ws.Write(".vusk/attachments/v1/n.txt", "n");
  for (const Case& c : cases) {
    EXPECT_EQ(DetectRefs(host, c.line, false), c.want) << c.line;
  }
  EXPECT_FALSE(HasRefs(host, "@../x @missing"));
  EXPECT_TRUE(HasRefs(host, "look at @a.txt"));
}

TEST_F(RefsInRoot, FileContentLimits) {
  // The probe covers the first 8192 bytes, that is indexes 0 to 8191. A NUL in the last of them
  // makes the file binary; one at index 8192 lies just past the probe and the text is shown with
  // the NUL in it.
  std::string nul_in_probe(9000, 'x');
  nul_in_probe[8191] = '\0';
  std::string nul_after_probe(9000, 'x');
  nul_after_probe[8192] = '\0';
  ::mkfifo((ws / "pipe").c_str(), 0600);
  ::mkfifo((ws / "pipe.pdf").c_str(), 0600);
  // A disk image named like a PDF: copied for the extractor, it would fill the temporary folder.
  const off_t huge = (off_t{256} << 20) + 1;
  // truncate lengthens the file to one byte over 256 MiB without any data being written, and the
  // added part reads as zeros. The size limit must therefore act on the reported size, before a
  // copy is begun.
  ws.Write("huge.pdf", "%PDF-1.4\n");
  ASSERT_EQ(::truncate((ws / "huge.pdf").c_str(), huge), 0);
  struct Case {
    const char* name;
    std::string content;  // written to "f" unless empty
    std::string token;
    std::string want;  // the block's body, or the note when `note`
    bool note = false;
  };
  // A file of exactly 65536 bytes comes back whole, without a marker; with one byte more the first
  // 65536 are kept and the marker gives the full size. The image case uses a name without an
  // extension, so only its leading bytes can identify it. Opening a FIFO for reading normally
  // waits for a writer, so a resolver that did so would hang here instead of failing.
  const Case cases[] = {
      {"exactly the cap", std::string(65536, 'y'), "f", std::string(65536, 'y')},
      {"one past the cap", std::string(65537, 'y'), "f",
       std::string(65536, 'y') + "\n…[truncated; file is 65537 bytes]…"},
      {"NUL inside the probe", nul_in_probe, "f", "[binary file f, 9000 bytes — not shown]"},
      {"NUL just after the probe", nul_after_probe, "f", nul_after_probe},
      {"image by its bytes", Png(2, 2), "f",
       "[image file f, mime=image/png, 45 bytes — attached to this turn as model image input "
       "when the selected model supports vision; no local extraction tool is needed for direct "
       "visual understanding.]"},
      {"a FIFO is never opened", "", "pipe", "@pipe — open pipe: is a FIFO, not a regular file",
       true},
      {"nor handed to an extractor", "", "pipe.pdf",
       "@pipe.pdf — open pipe.pdf: is a FIFO, not a regular file", true},
      {"a PDF too large to copy", "", "huge.pdf",
       "[PDF file " + ws.path().string() + "/huge.pdf, 268435457 bytes — text extraction "
       "unavailable: larger than 268435456 bytes. If this is a scanned/image-only PDF, use OCR "
       "or an available multimodal/vision tool with this path.]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file "f" is overwritten for each case that has content; cases with empty content name
    // one of the special files made above.
    if (!c.content.empty()) ws.Write("f", c.content);
    auto got = ResolveRefs(Context::Background(), host, "read @" + c.token);
    // A reference that cannot be used leaves the block empty and gives one note, whereas a binary
    // or oversized file still gets a block that explains itself.
    if (c.note) {
      EXPECT_EQ(got.block, "");
      EXPECT_EQ(got.notes, std::vector<std::string>{c.want});
      continue;
    }
    EXPECT_TRUE(got.notes.empty());
    EXPECT_EQ(got.block, FileBlock(c.token, c.want));
  }
}

TEST_F(RefsInRoot, FolderListingStopsAt100AndSkipsToolFolders) {
  for (int i = 0; i < 150; ++i) ws.Write("big/f" + std::to_string(i), "");
  ws.Write("small/.git/HEAD", "ref");
  ws.Write("small/node_modules/x/index.js", "");
  ws.Write("small/deep/leaf.txt", "");
  ws.Write("small/top.txt", "");
  auto big = ResolveRefs(Context::Background(), host, "@big");
  const std::string trunc = "\n…[truncated; directory has more entries]…";
  ASSERT_TRUE(big.notes.empty());
  ASSERT_GT(big.block.size(), trunc.size());
  // With a start position of 0, rfind can only match at the very beginning, so this is a prefix
  // test.
  EXPECT_EQ(big.block.rfind("<dir path=\"big\">\n", 0), 0u);
  EXPECT_NE(big.block.find("\n" + trunc + "\n</dir>"), std::string::npos);
  // The newlines are one after the opening tag, one after each of the 100 names, one that begins
  // the marker and one before the closing tag, 103 in all. An extra or missing entry changes the
  // sum.
  EXPECT_EQ(std::count(big.block.begin(), big.block.end(), '\n'), 1 + 100 + 1 + 1);

  auto small = ResolveRefs(Context::Background(), host, "@small");
  ASSERT_TRUE(small.notes.empty());
  // Neither the skipped folders' own names nor their contents may appear, hence the separate look
  // for index.js.
  EXPECT_EQ(small.block.find(".git"), std::string::npos);
  EXPECT_EQ(small.block.find("node_modules"), std::string::npos);
  EXPECT_EQ(small.block.find("index.js"), std::string::npos);
  // A folder's contents follow its own line; names only.
  EXPECT_NE(small.block.find("deep/\nleaf.txt\n"), std::string::npos);
  EXPECT_NE(small.block.find("top.txt\n"), std::string::npos);
}

TEST_F(RefsInRoot, BlocksResourcesAndNotes) {
  // The extractor chooses its answer by the end of the path, which works only because the path it
  // is given keeps the original file name. It covers text that is blank after trimming, a failure,
  // and a truncated success whose surrounding white space must go. The name ok.PDF also shows that
  // the extension is matched without regard to case.
  host.extract_pdf = [](const std::string& path) -> Result<PdfText> {
    if (path.ends_with("scan.pdf")) return PdfText{.text = " \n", .tool = kPdftotextTool};
    if (path.ends_with("bad.pdf")) return Error::New("pdftotext failed (exit status 1)");
    return PdfText{.text = "\n 合同正文 \n", .tool = kPythonPdfTool, .truncated = true};
  };
  ws.Write("scan.pdf", "%PDF");
  ws.Write("bad.pdf", "%PDF");
  ws.Write("ok.PDF", "%PDF");
  auto got = ResolveRefs(Context::Background(), host,
                         "@docs:guide @ok.PDF @scan.pdf @bad.pdf @.vusk/attachments/v1/r.m4a");
  ws.Write(".vusk/attachments/v1/r.m4a", "a");
  got = ResolveRefs(Context::Background(), host,
                    "@docs:guide @ok.PDF @scan.pdf @bad.pdf @.vusk/attachments/v1/r.m4a");
  const std::string abs = ws.path().string();
  // Blocks follow the order of the tokens and are separated by one empty line. The PDF texts name
  // the file in the workspace, and "4 bytes" is the length of "%PDF".
  const std::string want =
      "<resource ref=\"@docs:guide\">\ndocs says guide\n</resource>\n\n" +
      FileBlock("ok.PDF", "[PDF text extracted from " + abs +
                              "/ok.PDF using Python PDF library; truncated to the first 65536 "
                              "bytes]\n合同正文") +
      "\n\n" +
      FileBlock("scan.pdf", "[PDF file " + abs +
                                "/scan.pdf, 4 bytes — no extractable text found. It may be "
                                "scanned/image-only; use OCR or an available multimodal/vision "
                                "tool with this path.]") +
      "\n\n" +
      FileBlock("bad.pdf", "[PDF file " + abs +
                               "/bad.pdf, 4 bytes — text extraction unavailable: pdftotext "
                               "failed (exit status 1). If this is a scanned/image-only PDF, use "
                               "OCR or an available multimodal/vision tool with this path.]") +
      "\n\n<audio path=\".vusk/attachments/v1/r.m4a\">\n[audio attachment ready for direct local "
      "transcription. When the user asks to transcribe, summarize, or organize this recording, "
      "call transcribe_audio exactly once with file_path=\".vusk/attachments/v1/r.m4a\". Pass "
      "this workspace-relative path directly. Do not use bash, pwd, ls, find, or another "
      "file-search tool to locate it.]\n</audio>";
  EXPECT_EQ(got.block, want);
  // A failed or empty extraction is reported inside the file's block, so it produces no note.
  EXPECT_TRUE(got.notes.empty());

  host.read_resource = nullptr;
  got = ResolveRefs(Context::Background(), host, "@docs:guide");
  EXPECT_EQ(got.notes, std::vector<std::string>{"@docs:guide — no MCP servers connected"});
  EXPECT_EQ(WithReferencedContext("", "hi"), "hi");
  EXPECT_EQ(WithReferencedContext("<b>", "hi"), "Referenced context:\n\n<b>\n\nhi");
}

// The extractor reads a private copy of the file checked beneath the root, never the name: a
// link swapped in later cannot point it elsewhere. The copy is gone afterwards.
TEST_F(RefsInRoot, TheExtractorGetsTheCheckedFileNotItsName) {
  ws.Write("brief.pdf", "%PDF brief of the case");
  // Both are filled while the extractor runs, since the copy can no longer be read once
  // ResolveRefs has returned.
  std::string given, seen;
  host.extract_pdf = [&](const std::string& path) -> Result<PdfText> {
    given = path;
    seen = testing::ReadFile(path);
    return PdfText{.text = "brief", .tool = kPdftotextTool};
  };
  auto got = ResolveRefs(Context::Background(), host, "read @brief.pdf");
  EXPECT_TRUE(got.notes.empty());
  EXPECT_EQ(seen, "%PDF brief of the case");
  EXPECT_TRUE(given.ends_with("/brief.pdf")) << given;
  // The path handed over must not begin with the workspace, although it ends with the file's own
  // name.
  EXPECT_EQ(given.rfind(ws.path().string(), 0), std::string::npos) << given;
  EXPECT_FALSE(fs::exists(given));
  // The block still names the workspace file, not the temporary copy, whose path would mean
  // nothing to the reader.
  EXPECT_NE(got.block.find("[PDF text extracted from " + ws.path().string() + "/brief.pdf"),
            std::string::npos);
}

// The whole referenced context has a bound: what passes it is left out with a note each.
TEST_F(RefsInRoot, TheReferencedContextHasATotalBound) {
  std::string line = "compare";
  // With 65536 bytes per file this is 1048576 / 65536 + 4 = 20 files. Sixteen bodies would fill
  // the limit exactly, but the tags need room too, so 15 fit and 5 are left out, which is the
  // least number of notes asserted below.
  const size_t n = kMaxReferencedContextBytes / kMaxFileRefBytes + 4;
  for (size_t i = 0; i < n; ++i) {
    ws.Write("big/f" + std::to_string(i) + ".txt", std::string(kMaxFileRefBytes, 'x'));
    line += " @big/f" + std::to_string(i) + ".txt";
  }
  // A small reference after the large ones still fits in what is left.
  auto got = ResolveRefs(Context::Background(), host, line + " @a.txt");
  EXPECT_LE(got.block.size(), kMaxReferencedContextBytes);
  ASSERT_GE(got.notes.size(), 5u);
  // The last note is for the last large file, which shows that the small reference behind it was
  // accepted.
  EXPECT_EQ(got.notes.back(), "@big/f" + std::to_string(n - 1) +
                                  ".txt — not attached: referenced context limit (" +
                                  std::to_string(kMaxReferencedContextBytes) + " bytes) reached");
  EXPECT_NE(got.block.find("<file path=\"big/f0.txt\">"), std::string::npos);
  EXPECT_NE(got.block.find("<file path=\"a.txt\">\nalpha\n</file>"), std::string::npos);
}

TEST_F(RefsInRoot, RealPdfAndImageReachTheTurn) {
  // No extractor is set on the host, so this test runs the built-in one and needs the real
  // program.
  if (proc::LookPath("pdftotext").empty()) GTEST_SKIP() << "poppler-utils not installed";
  ws.Write("doc.pdf", fixtures::ChinesePdf());
  const std::string png = Png(3, 2);
  ws.Write("img.png", png);
  const std::string line = "summarise @doc.pdf @img.png";
  auto got = ResolveRefs(Context::Background(), host, line);
  EXPECT_TRUE(got.notes.empty());
  std::string text = WithReferencedContext(got.block, line);
  // The comparison stops at the header line because the spacing of the extracted text is up to
  // pdftotext; the Chinese words are looked for separately.
  EXPECT_EQ(text.rfind("Referenced context:\n\n<file path=\"doc.pdf\">\n[PDF text extracted from " +
                           ws.path().string() + "/doc.pdf using pdftotext]\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("合同"), std::string::npos);

  auto images = PrepareImageAttachments(host, line);
  EXPECT_TRUE(images.notes.empty());
  ASSERT_EQ(images.images.size(), 1u);
  // The attachment is named by the hash of its content: the same hex digits form its ID and its
  // file name in the store, while the display name stays that of the source file.
  const std::string hex = sessionaudit::Sha256Hex(png);
  EXPECT_EQ(images.images[0].Ref.AttachmentID, "sha256:" + hex);
  EXPECT_EQ(images.images[0].Ref.Name, "img.png");
  // The characters after the comma are the base64 form of the PNG signature, so the data URL
  // carries the image bytes themselves.
  EXPECT_EQ(images.images[0].DataURL.rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
  EXPECT_TRUE(fs::is_regular_file(ws / (".vusk/attachments/v1/" + hex + ".png")));
}

TEST_F(RefsInRoot, ImageLimitsAndRefusals) {
  std::string line;
  for (int i = 0; i < 21; ++i) {
    // The fill runs from 'a' to 'u', so all 21 images differ in content and none shares a hash
    // with another.
    ws.Write("img" + std::to_string(i) + ".png", Png(1, 1, static_cast<char>('a' + i)));
    line += " @img" + std::to_string(i) + ".png";
  }
  auto many = PrepareImageAttachments(host, line);
  EXPECT_EQ(many.images.size(), 20u);
  // Passing the limit gives a single note for the turn and names no token.
  EXPECT_EQ(many.notes, std::vector<std::string>{"image attachment limit reached (20 per turn)"});

  // 12 MiB of filler puts the file above the 10485760 bytes allowed for one image. The empty file
  // fails the other end of the same range and gets the same message.
  std::string huge = Png(1, 1) + std::string(12 << 20, 'z');
  ws.Write("huge.png", huge);
  ws.Write("empty.png", "");
  ws.Write("fake.png", "not an image");
  // The link is dropped during detection, so four tokens give only three notes.
  fs::create_symlink(ws / "img0.png", ws / "sub/link.png");
  auto refused = PrepareImageAttachments(host, "@huge.png @empty.png @fake.png @sub/link.png");
  EXPECT_TRUE(refused.images.empty());
  EXPECT_EQ(refused.notes,
            (std::vector<std::string>{
                "@huge.png — image not attached: image must be between 1 byte and 10 MB",
                "@empty.png — image not attached: image must be between 1 byte and 10 MB",
                "@fake.png — image not attached: fake.png is not a supported image"}));
}

TEST(RefsWithoutRoot, ScopedReadsNothingLocal) {
  TempDir dir;
  auto file = dir.Write("note.txt", "local");
  RefHost host;
  host.servers = {"docs"};
  host.read_resource = [](const Context&, const std::string&, const std::string& uri) {
    return Result<std::string>("res " + uri);
  };
  // The last path does not exist; it must vanish in both modes without a note.
  const std::string line = "@" + file.string() + " @docs:x @" + (dir / "nothing").string();
  // Without a root the scoped rules have no folder they may read, so the existing file is dropped
  // silently and only the resource remains. The unscoped call below reads the same absolute path.
  auto scoped = ResolveScopedRefs(Context::Background(), host, line);
  EXPECT_EQ(scoped.block, "<resource ref=\"@docs:x\">\nres x\n</resource>");
  EXPECT_TRUE(scoped.notes.empty());
  auto local = ResolveRefs(Context::Background(), host, line);
  EXPECT_EQ(local.block, FileBlock(file.string(), "local") +
                             "\n\n<resource ref=\"@docs:x\">\nres x\n</resource>");
  // Images are not attached without a root.
  auto img = dir.Write("p.png", Png(1, 1));
  // The image still gets a block without a root, but its text says that it was not attached; the
  // attachment call below reports the same as a note.
  auto shown = ResolveRefs(Context::Background(), host, "@" + img.string());
  EXPECT_NE(shown.block.find("not attached as model image input because no workspace root"),
            std::string::npos);
  auto prepared = PrepareImageAttachments(host, "@" + img.string());
  EXPECT_EQ(prepared.notes, std::vector<std::string>{
                                "@" + img.string() +
                                " — image not attached: workspace root is required for file "
                                "image references"});
}

TEST(RefsWithRoot, ScopedNeverLeavesTheRoot) {
  TempDir ws, outside;
  auto secret = outside.Write("secret.txt", "s");
  fs::create_symlink(outside.path(), ws / "link");
  RefHost host{.root = ws.path().string()};
  // The three tokens try an absolute path, a link inside the workspace and a climb through "..".
  for (const std::string& token :
       {secret.string(), std::string("link/secret.txt"), "../" + outside.path().filename().string() + "/secret.txt"}) {
    auto got = ResolveScopedRefs(Context::Background(), host, "@" + token);
    EXPECT_EQ(got.block, "") << token;
    // The refusal is silent: even a note could tell a remote user that the file exists.
    EXPECT_TRUE(got.notes.empty()) << token;
  }
}

TEST(PathLines, SlashPathsAndFileLines) {
  TempDir ws;
  auto file = ws.Write("src/main.cc", "int main(){}");
  ws.Write("src/dir/x", "");
  const std::string f = file.string();
  struct Case {
    std::string line;
    std::string root;
    std::optional<std::string> slash_ref;
    bool path_like;
  };
  // The two expectations are independent: `path_like` looks only at the shape of the line, while
  // `slash_ref` also needs an existing regular file, below the root if one is given. That is why a
  // folder, a missing path and a file outside the root are path-like but give no reference.
  // "/help" has one element and is neither. A position such as ":12", ":12:3" or ":12:" is cut
  // off, but "::12" is not a position, so no file matches.
  const Case cases[] = {
      {f, "", "@" + f, true},
      {"  '" + f + "'  ", "", "@" + f, true},
      {f + ":12", "", "@" + f, true},
      {f + ":12:3: error here", "", "@" + f, true},
      {f + ":12", ws.path().string(), "@" + f, true},
      {f + ":12", "/nonexistent-root", std::nullopt, true},
      {"/help", "", std::nullopt, false},
      {"/no/such/path please", "", std::nullopt, true},
      {"//comment", "", std::nullopt, false},
      {(ws / "src/dir").string(), "", std::nullopt, true},
      {f + ":12:", "", "@" + f, true},
      {f + "::12", "", std::nullopt, true},
      // Half a million digits: the suffix was matched by a pattern that recursed once per digit.
      {f + ":" + std::string(500000, '7'), "", "@" + f, true},
      {"/x" + std::string(500000, '1') + ":2", "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SlashPathLineRef(c.line, c.root), c.slash_ref) << c.line << " root " << c.root;
    EXPECT_EQ(SlashPathLikeLine(c.line), c.path_like) << c.line;
  }
  // FileRefLine wants the whole line to be the path: quotes and outer blanks are removed, but a
  // ":12" after it is not, and a folder does not count.
  EXPECT_EQ(FileRefLine(" \"" + f + "\" "), "@" + f);
  EXPECT_EQ(FileRefLine((ws / "src").string()), std::nullopt);
  EXPECT_EQ(FileRefLine(f + ":12"), std::nullopt);
}

}  // namespace
}  // namespace vusk::fileref

namespace vusk::fileref {
namespace {

// Whatever the root (the home folder, /, none), a reference shows neither the stored keys nor
// the program's support folder, by any spelling and also in a folder listing.
TEST(RefsOfStoredKeys, NeverShown) {
  TempDir top;
  const fs::path home = top / "home";
  // HOME is moved before any lookup, so the .vusk folder written below is the one that must stay
  // hidden.
  vusk::testing::EnvOverride env_home("HOME", home.string());
  vusk::testing::EnvOverride state("BRIMLOW_STATE_HOME", std::nullopt);
  vusk::testing::EnvOverride vusk_home("BRIMLOW_HOME", std::nullopt);
  // The same secret is put into the key file and a session file, so one search of the block finds
  // a leak from either.
  const fs::path keys = top.Write("home/.vusk/.env", "FAKE_KEY=sk-SECRET-123\n");
  top.Write("home/.vusk/sessions/s.jsonl", "{\"content\":\"sk-SECRET-123\"}\n");
  top.Write("home/notes.txt", "plain\n");
  // The link has a harmless name and lies outside the support folder, so a check of the typed path
  // alone would let it through.
  fs::create_symlink(keys, home / "innocent.txt");
  struct Case {
    std::string root;
    std::string token;
  };
  const std::string h = home.string();
  // The roots are the home folder, "/" and none. For "/" the leading slash is cut off to make the
  // token relative to the root; without a root the tokens are absolute.
  const Case cases[] = {
      {h, ".vusk/.env"},          {h, "./.vusk/../.vusk/.env"}, {h, "innocent.txt"},
      {h, ".vusk/sessions/s.jsonl"}, {h, ".vusk"},              {"/", keys.string().substr(1)},
      {"", keys.string()},        {"", (home / "innocent.txt").string()},
      {"", (home / ".vusk").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " @" + c.token);
    RefHost host{.root = c.root};
    for (bool scoped : {true, false}) {
      // Scoped resolution without a root reads no local file at all, which RefsWithoutRoot already
      // covers.
      if (scoped && c.root.empty()) continue;
      ResolvedRefs got = scoped ? ResolveScopedRefs(Context::Background(), host, "@" + c.token)
                                : ResolveRefs(Context::Background(), host, "@" + c.token);
      EXPECT_EQ(got.block.find("sk-SECRET"), std::string::npos) << got.block;
    }
  }
  RefHost at_home{.root = h};
  ResolvedRefs refused = ResolveRefs(Context::Background(), at_home, "@.vusk/.env");
  EXPECT_EQ(refused.notes, std::vector<std::string>{"@.vusk/.env — credentials file is not shown"});
  // The home folder's listing leaves the support folder out.
  RefHost above{.root = top.path().string()};
  ResolvedRefs listing = ResolveRefs(Context::Background(), above, "@home");
  // Finding notes.txt shows that the folder really was listed; otherwise the two absences checked
  // next would also hold for an empty block.
  EXPECT_NE(listing.block.find("notes.txt"), std::string::npos) << listing.block;
  EXPECT_EQ(listing.block.find(".vusk"), std::string::npos) << listing.block;
  EXPECT_EQ(listing.block.find("s.jsonl"), std::string::npos) << listing.block;
}

}  // namespace
}  // namespace vusk::fileref
