/*
 * Checks file names, save paths, the file write and the export JSON. The first two run tables of
 * inputs against exact results; the write test works on real files in a temporary folder and
 * inspects content, mode and leftovers.
 */
#include "desktop/delivery/professional_delivery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

TEST(ProfessionalDelivery, FileNameStemsAreSafe) {
  struct Case {
    std::string title;
    std::string want;
  } cases[] = {
      {"案件阶段工作报告", "案件阶段工作报告"},
      {"../../etc/passwd", "etc_passwd"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"控制\x01\x7f字符", "控制__字符"},
      {"\xff\xfe", "法律文书"},
      {" .. ", "法律文书"},
      {std::string(100, 'x'), std::string(80, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(safeLegalExportFilename(c.title), c.want) << c.title;
}

TEST(ProfessionalDelivery, ChosenPathsGetTheFormatsExtension) {
  // `want` holds the resulting path or, for a refused row, the full error text; the loop compares
  // whichever one came back.
  struct Case {
    std::string chosen, format, want;
  } cases[] = {
      {"/d/报告", "docx", "/d/报告.docx"},
      {" /d/报告.DOCX ", "docx", "/d/报告.DOCX"},
      {"/d.v2/报告", "pdf", "/d.v2/报告.pdf"},
      {"/d/报告.pdf", "docx", "保存文件必须使用 .docx 扩展名"},
      {"/d/报告.", "pdf", "保存文件必须使用 .pdf 扩展名"},
      {"/d/报告.Pdf", "pdf", "/d/报告.Pdf"},
      {"/d/报告.docx.pdf", "docx", "保存文件必须使用 .docx 扩展名"},
  };
  for (const Case& c : cases) {
    auto got = legalExportPathWithExtension(c.chosen, c.format);
    EXPECT_EQ(got.ok() ? *got : got.error().Text(), c.want) << c.chosen;
  }
}

TEST(ProfessionalDelivery, WritesWholeOrNotAtAll) {
  testing::TempDir dir;
  const std::string path = (dir / "报告.docx").string();
  dir.Write("报告.docx", "old");
  // The old file is made readable to others first, so the mode check below shows that 0600 is set
  // and not inherited from the replaced file.
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(writeProfessionalDeliveryFile(path, "new bytes").ok());
  EXPECT_EQ(dir.Read("报告.docx"), "new bytes");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file cannot be renamed onto a directory, which gives a write that fails at its target.
  std::filesystem::create_directory(dir / "folder.pdf");
  Status refused = writeProfessionalDeliveryFile((dir / "folder.pdf").string(), "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Text().starts_with("保存交付文件: ")) << refused.error().Text();
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) entries += entry.path() != "" ? 1 : 0;
  // The two entries are the document written above and the folder itself.
  EXPECT_EQ(entries, 2u);  // no temporary file left beside the target
}

TEST(ProfessionalDelivery, ResultKeysOnlyWhenSet) {
  // The dumps are compared as whole strings, so the order of the keys is fixed here too. In the
  // second case both warnings are left empty and must not appear.
  EXPECT_EQ(legalDocumentExportResultJSON({.canceled = true}).dump(), R"({"canceled":true})");
  const json::Value full = legalDocumentExportResultJSON(
      {.path = "/a.pdf", .format = "pdf", .bytes = 3, .exportedAt = "2026-01-01T00:00:00Z", .snapshotSha256 = "ab"});
  EXPECT_EQ(full.dump(), R"({"canceled":false,"path":"/a.pdf","format":"pdf","bytes":3,"exportedAt":"2026-01-01T00:00:00Z","snapshotSha256":"ab"})");
}

}  // namespace
}  // namespace vusk::desktop
