/*
 * Runs real scans over temporary folders and checks which documents, counts and warnings come
 * back. Records from a first scan are often passed to a second one in place of the index, which
 * shows when a file is taken over, read again or kept. A hook that runs between a file's status
 * and its read makes changes during a scan repeatable, and a lowered document cap keeps the cap
 * test small.
 */
#include "internal/knowledgeindex/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vusk::knowledgeindex {
namespace {

namespace fs = std::filesystem;
using Records = std::map<std::string, DocumentRecord>;

// A failed scan is reported without stopping the test, and an empty result is returned so that the
// error is never dereferenced as a value.
ScanResult MustScan(const fs::path& root, const Records& existing = {}, bool force = false) {
  auto got = ScanDocuments(Context::Background(), root.string(), existing, force);
  EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().Text());
  return got.ok() ? std::move(*got) : ScanResult{};
}

// Keeps the result's order, so comparing these lists checks the sorting as well.
std::vector<std::string> Paths(const ScanResult& r) {
  std::vector<std::string> out;
  for (const auto& d : r.Documents) out.push_back(d.Record.RelativePath);
  return out;
}

TEST(ScanDocuments, CollectsIndexableFilesAndSkipsTheRest) {
  testing::TempDir root, outside;
  root.Write("民法典/总则编.md", "# 总则\n");
  root.Write("Notes.MD", "note");
  root.Write("a.txt", "text");
  root.Write("README", "no extension");
  root.Write(".notes.md", "hidden");
  root.Write("scan.pdf", "%PDF");
  root.Write(".git/config.md", "never entered");
  root.Write("node_modules/x.md", "never entered");
  root.Write("gb.txt", "\xba\xcf\xcd\xac");  // 合同 in GB18030
  outside.Write("secret.md", "outside");
  fs::create_symlink(outside / "secret.md", root / "link.md");
  // Its target lies inside the root, which shows that links are skipped wherever they point.
  fs::create_symlink(root / "a.txt", root / "inner.md");
  fs::create_directory_symlink(outside.path(), root / "dirlink");
  // The name has an indexable extension, so only the file type can rule it out.
  ASSERT_EQ(::mkfifo((root / "x.txt").c_str(), 0600), 0);

  const ScanResult r = MustScan(root.path());
  // Byte order: 'N' is 0x4E, 'a' is 0x61 and the Chinese name starts with 0xE6.
  EXPECT_EQ(Paths(r), (std::vector<std::string>{"Notes.MD", "a.txt", "民法典/总则编.md"}));
  // README, .notes.md, scan.pdf, gb.txt, the three links and the FIFO.
  EXPECT_EQ(r.SkippedCount, 8);
  // The other skips are silent. Files under .git and node_modules are not counted, because those
  // directories are never listed.
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{"不是 UTF-8 文本，已跳过: gb.txt"}));
  EXPECT_EQ(r.Documents[0].Record.Title, "Notes");
  EXPECT_EQ(r.Documents[2].Record.Title, "总则编");
  EXPECT_EQ(r.Documents[2].Content, "# 总则\n");
  // SHA-256 is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(r.Documents[2].Record.DocumentHash.size(), 64u);
  EXPECT_NE(r.Documents[2].Record.FileID.find(':'), std::string::npos);

  testing::TempDir empty;
  const ScanResult none = MustScan(empty.path());
  EXPECT_TRUE(none.Documents.empty());
  EXPECT_EQ(none.SkippedCount, 0);
}

TEST(ScanDocuments, UnchangedFilesAreNotRead) {
  testing::TempDir root;
  root.Write("a.md", "原文");
  const ScanResult first = MustScan(root.path());
  ASSERT_EQ(first.Documents.size(), 1u);
  // The first scan's record plays the part of the index row.
  Records known{{"a.md", first.Documents[0].Record}};

  const ScanResult again = MustScan(root.path(), known);
  ASSERT_EQ(again.Documents.size(), 1u);
  EXPECT_TRUE(again.Documents[0].Unchanged);
  // Empty content shows the file was not read; the hash below comes from the record passed in.
  EXPECT_TRUE(again.Documents[0].Content.empty());
  EXPECT_EQ(again.Documents[0].Record.DocumentHash, first.Documents[0].Record.DocumentHash);

  const ScanResult forced = MustScan(root.path(), known, true);
  EXPECT_FALSE(forced.Documents[0].Unchanged);
  EXPECT_EQ(forced.Documents[0].Content, "原文");

  // A touch makes it read and hashed again; the hash stays the same.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  // UTIME_OMIT leaves the access time alone, and the modification time becomes 12345 s after the
  // epoch. The size and content stay the same, so the times alone cause the new read.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "a.md").c_str(), times, 0), 0);
  const ScanResult touched = MustScan(root.path(), known);
  EXPECT_FALSE(touched.Documents[0].Unchanged);
  EXPECT_EQ(touched.Documents[0].Record.DocumentHash, first.Documents[0].Record.DocumentHash);
  EXPECT_EQ(touched.Documents[0].Record.MtimeNS, int64_t{12345} * 1000000000);
}

TEST(ScanDocuments, OversizedFilesAreSkippedWithCappedWarnings) {
  testing::TempDir root;
  // Five more files than kMaxWarnings, so the count and the warning list must differ.
  for (int i = 0; i < 25; ++i) {
    const fs::path p = root / ("big" + std::to_string(i) + ".txt");
    root.Write(p.filename().string(), "");
    // One byte over the limit, the smallest size that is refused.
    fs::resize_file(p, static_cast<uintmax_t>(kMaxDocumentBytes) + 1);  // sparse
  }
  const ScanResult r = MustScan(root.path());
  EXPECT_TRUE(r.Documents.empty());
  EXPECT_EQ(r.SkippedCount, 25);
  ASSERT_EQ(r.Warnings.size(), kMaxWarnings);
  // Only the prefix is compared, since the directory order decides which file is met first.
  EXPECT_EQ(r.Warnings[0].rfind("文件过大，已跳过: big", 0), 0u);
}

TEST(ScanDocuments, FilesChangedDuringTheScanAreSkippedAndKeepTheirRecord) {
  testing::TempDir root;
  root.Write("known.md", "v1");
  root.Write("new.md", "n1");
  root.Write("calm.md", "c1");
  root.Write("grows.md", "g1");
  const ScanResult first = MustScan(root.path());
  Records known;
  for (const auto& d : first.Documents) {
    // The two files left out have no old record to keep, so a change during the scan leaves them
    // out of the result.
    if (d.Record.RelativePath != "new.md" && d.Record.RelativePath != "grows.md") known[d.Record.RelativePath] = d.Record;
  }
  // Without this rewrite known.md would match its record, would not be read, and the hook would
  // never run for it.
  root.Write("known.md", "v2 longer");
  ScanOptions options;
  options.BeforeRead = [&](const std::string& rel) {
    // The temporary stream is closed at the end of the statement, so the added bytes are in the
    // file before the read begins.
    if (rel == "known.md" || rel == "new.md") std::ofstream(root / rel, std::ios::app) << "more";
    // A file still being written that passes the cap while it is read.
    if (rel == "grows.md") fs::resize_file(root / rel, static_cast<uintmax_t>(kMaxDocumentBytes) + 1);
  };
  auto got = ScanDocuments(Context::Background(), root.path().string(), known, false, options);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(Paths(*got), (std::vector<std::string>{"calm.md", "known.md"}));
  EXPECT_TRUE(got->Documents[1].Kept);
  // The hash is still that of "v1", not of either later content.
  EXPECT_EQ(got->Documents[1].Record.DocumentHash, known["known.md"].DocumentHash);
  EXPECT_EQ(got->SkippedCount, 3);
  std::vector<std::string> warnings = got->Warnings;
  // Sorted because the warnings follow the directory's order, which is not fixed.
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings, (std::vector<std::string>{"文件在扫描期间发生变化，已跳过: grows.md",
                                                "文件在扫描期间发生变化，已跳过: known.md",
                                                "文件在扫描期间发生变化，已跳过: new.md"}));
}

TEST(ScanDocuments, DocumentsBeyondTheCapAreLeftOutAndCounted) {
  testing::TempDir root;
  for (int i = 0; i < 5; ++i) root.Write("d" + std::to_string(i) + ".md", "x");
  root.Write("skip.pdf", "not counted towards the cap");
  ScanOptions options;
  options.MaxDocuments = 3;
  auto got = ScanDocuments(Context::Background(), root.path().string(), {}, false, options);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Only the number is checked, as the directory order decides which three get in.
  EXPECT_EQ(got->Documents.size(), 3u);
  // Two files beyond the cap plus skip.pdf; the warning below names only the two.
  EXPECT_EQ(got->SkippedCount, 3);
  EXPECT_EQ(got->Warnings, (std::vector<std::string>{"知识库可索引文档超过上限 3，另有 2 个文档未编入索引"}));
}

TEST(ScanDocuments, FailsOnAMissingRootAndHonoursCancellation) {
  auto missing = ScanDocuments(Context::Background(), "/nonexistent/kb", {}, false);
  ASSERT_FALSE(missing.ok());
  // The rest of the message is the system's own error text, so only the prefix is compared.
  EXPECT_EQ(missing.error().Text().rfind("安全打开知识库根目录失败: ", 0), 0u);

  testing::TempDir root;
  // The context is looked at on each 256th entry, so a folder with fewer files would be scanned to
  // the end despite the cancellation.
  for (int i = 0; i < 300; ++i) root.Write("f" + std::to_string(i) + ".md", "x");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto cancelled = ScanDocuments(ctx, root.path().string(), {}, false);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().Text(), "context canceled");
}

}  // namespace
}  // namespace vusk::knowledgeindex
