// The archive checks on archives whose directory tells the truth and on ones whose fields lie:
// every refusal comes before anything is decompressed, with the texts the page shows.
#include "desktop/docx/docx_archive.h"

#include <gtest/gtest.h>

#include "desktop/docx/docx_test_zip.h"

namespace vusk::desktop {
namespace {

using testzip::Build;
using testzip::Entry;

// Gives the refusal's text, or an empty string when the archive passes, so that a case table can
// compare plain strings.
std::string Preflight(const std::string& bytes) {
  auto s = preflightDOCXArchive(docxReadAtBuffer(bytes), static_cast<int64_t>(bytes.size()));
  return s.ok() ? "" : s.error().Text();
}

// Names are distinct and bodies alike, so the number of entries is all that varies between
// archives.
std::vector<Entry> Parts(size_t n) {
  std::vector<Entry> out;
  for (size_t i = 0; i < n; ++i) out.push_back({"word/p" + std::to_string(i) + ".xml", "<x/>"});
  return out;
}

// Sets a 16-bit field of the end record or of the first directory header.
std::string WithField(std::string zip, size_t at, uint16_t value) {
  // ZIP fields are little-endian: 400 is 0x0190 and is stored as 90 01. `zip` is a copy, so the
  // caller's archive stays whole for the next case.
  zip[at] = static_cast<char>(value & 0xFF);
  zip[at + 1] = static_cast<char>(value >> 8);
  return zip;
}

TEST(DOCXPreflight, RefusesArchivesWhoseStructureDoesNotAddUp) {
  const std::string two = Build({{"word/document.xml", "<w:document/>"}, {"[Content_Types].xml", "<Types/>"}});
  const size_t end = testzip::EndRecord(two);
  // The low 16 bits of the directory offset are enough, as the archive is far smaller than 64 KiB.
  const size_t directory = static_cast<unsigned char>(two[end + 16]) | static_cast<unsigned char>(two[end + 17]) << 8;
  std::string one_byte_reader = two;
  // Each pair holds the bytes and the wanted text, empty for accepted. Setting the on-disk count
  // to 1 leaves the total at 2, and that mismatch is read as several disks. An extra length of 400
  // carries the first header past the directory's end. A 32-bit size takes two 16-bit writes to
  // become all ones.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {two, ""},
      {Build({}), ""},  // 22 bytes: an empty archive's end record
      {Build(Parts(256)), ""},
      {Build({{"a", "b"}}, {}, std::string(65535, 'c')), ""},  // the longest comment is still found
      {std::string(21, '\0'), "DOCX 模板不是完整的 ZIP 文件"},
      {two + "x", "DOCX 模板缺少有效的 ZIP 目录结尾"},
      {std::string(100, 'z'), "DOCX 模板缺少有效的 ZIP 目录结尾"},
      {"PK" + two, "DOCX 模板 ZIP 中央目录越界"},  // prepended, offsets not shifted
      {Build(Parts(257)), "DOCX 模板的 ZIP 条目不能超过 256 个"},
      {Build(Parts(2), 257), "DOCX 模板的 ZIP 条目不能超过 256 个"},
      {Build(Parts(2), 3), "DOCX 模板 ZIP 条目计数不一致"},
      {Build(Parts(2), 0xFFFF), "DOCX 模板不支持 ZIP64"},
      {WithField(two, end + 4, 1), "DOCX 模板不支持多磁盘 ZIP"},
      {WithField(two, end + 8, 1), "DOCX 模板不支持多磁盘 ZIP"},
      {WithField(two, directory + 28, 0), "DOCX 模板 ZIP 中央目录条目越界"},
      {WithField(two, directory + 30, 400), "DOCX 模板 ZIP 中央目录条目越界"},
      {WithField(two, directory + 34, 0xFFFF), "DOCX 模板不支持 ZIP64 条目"},
      {WithField(WithField(two, directory + 20, 0xFFFF), directory + 22, 0xFFFF), "DOCX 模板不支持 ZIP64 条目"},
      {WithField(two, directory, 0), "DOCX 模板 ZIP 中央目录结构无效"},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Preflight(cases[i].first), cases[i].second) << "case " << i;
}

TEST(DOCXPreflight, AReadFailureOfTheTailIsReportedWithItsCause) {
  // Only the size of this archive is used: it has to be at least 22 bytes for the preflight to
  // reach its first read.
  const std::string zip = Build(Parts(1));
  auto failing = [](int64_t, char*, size_t) -> Result<size_t> { return Error::New("input/output error"); };
  auto s = preflightDOCXArchive(failing, static_cast<int64_t>(zip.size()));
  ASSERT_FALSE(s.ok());
  // The preflight's own words come first, then the reader's cause after a colon.
  EXPECT_EQ(s.error().Text(), "读取 DOCX ZIP 目录结尾: input/output error");
}

TEST(DOCXEntryCheck, BoundsNamesSizesAndRatios) {
  const uint64_t MiB = 1 << 20;
  struct Case {
    std::vector<docxZipEntry> entries;
    std::string want;
  };
  // Entries give name, compressed size and declared size; the index stays 0 because the check
  // ignores it. Limits are tried on both sides: 4 × 16 MiB is exactly 64 MiB and passes, one byte
  // more does not, and a single part passes at 20 MiB but not at 20 MiB + 1.
  const std::vector<Case> cases = {
      {{{"word/a.xml", 100, 1000}, {"word\\a.xml", 100, 1000}}, "DOCX 模板包含重复 ZIP 条目：word/a.xml"},
      {{{"word/big.xml", 20 * MiB, 20 * MiB}}, ""},
      {{{"word/big.xml", 20 * MiB, 20 * MiB + 1}}, "DOCX 模板部件过大：word/big.xml"},
      {{{"a", 16 * MiB, 16 * MiB}, {"b", 16 * MiB, 16 * MiB}, {"c", 16 * MiB, 16 * MiB}, {"d", 16 * MiB, 16 * MiB}}, ""},
      {{{"a", 16 * MiB, 16 * MiB}, {"b", 16 * MiB, 16 * MiB}, {"c", 16 * MiB, 16 * MiB}, {"d", 16 * MiB, 16 * MiB}, {"e", 1, 1}},
       "DOCX 模板声明的解压总量不能超过 64MB"},
      {{{"huge", 1, UINT64_MAX}}, "DOCX 模板声明的解压总量不能超过 64MB"},  // the total first, and no wrap
      {{{"word/r.xml", 10, 2000}}, ""},
      {{{"word/r.xml", 9, 2000}}, "DOCX 模板部件压缩比异常：word/r.xml"},
      {{{"word/r.xml", 0, 1}}, "DOCX 模板部件压缩比异常：word/r.xml"},
      {{{"word/empty.xml", 0, 0}, {"word/empty2.xml", 5, 0}}, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto s = validateDocumentTemplateZIPFiles(cases[i].entries);
    EXPECT_EQ(s.ok() ? "" : s.error().Text(), cases[i].want) << "case " << i;
  }
  // Distinct names, one byte each and a ratio of 1 leave the count as the only reason to refuse.
  std::vector<docxZipEntry> many;
  for (int i = 0; i < 257; ++i) many.push_back({"p" + std::to_string(i), 1, 1});
  auto s = validateDocumentTemplateZIPFiles(many);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "DOCX 模板的 ZIP 条目不能超过 256 个");
}

TEST(DOCXEntryCheck, TheReaderListsTheDirectorysDeclaredSizes) {
  // The first entry declares 9 bytes growing to 2000, a ratio of 222 after rounding down. `zip` is
  // declared before `archive` and so outlives it, as the buffer opener requires.
  const std::string zip = Build({{"word/document.xml", std::string(2000, 'a'), 9, 2000}, {"word\\x.xml", "y"}});
  // The preflight accepts this archive because it checks structure, not ratios.
  ASSERT_EQ(Preflight(zip), "");
  auto archive = openDOCXArchiveBuffer(zip);
  ASSERT_TRUE(archive.ok()) << archive.error().Text();
  ASSERT_EQ(archive->entries.size(), 2u);
  EXPECT_EQ(archive->entries[0].compressedSize, 9u);
  EXPECT_EQ(archive->entries[0].uncompressedSize, 2000u);
  auto s = validateDocumentTemplateZIPFiles(archive->entries);
  ASSERT_FALSE(s.ok());
  // The check stops at the first bad entry, so the second one, with a backslash in its name, does
  // not affect the text.
  EXPECT_EQ(s.error().Text(), "DOCX 模板部件压缩比异常：word/document.xml");
}

}  // namespace
}  // namespace vusk::desktop
