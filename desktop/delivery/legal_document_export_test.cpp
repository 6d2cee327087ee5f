#include "desktop/delivery/legal_document_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "desktop/delivery/legal_delivery_fonts.h"
#include "desktop/delivery/legal_delivery_test_support.h"
#include "internal/config/paths.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

using testing::RunTool;

// Answers as scripted and keeps every save chooser's options.
class RecordingDialogs : public ScriptedDialogs {
 public:
  Result<std::string> ChooseSaveFile(const FileDialogOptions& options) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(options);
    }
    return ScriptedDialogs::ChooseSaveFile(options);
  }
  std::mutex mu;
  std::vector<FileDialogOptions> seen;
};

// A save chooser that stays open until the test answers it.
class HeldDialogs : public ScriptedDialogs {
 public:
  Result<std::string> ChooseSaveFile(const FileDialogOptions&) override {
    opened.set_value();
    return answer.get_future().get();
  }
  std::promise<void> opened;
  std::promise<std::string> answer;
};

// A typical answer: a title line, a numbered heading, a table, a link, escapes and entities.
std::string Answer(int paragraphs = 1) {
  std::string md = "民事起诉状\n\n一、诉讼请求\n\n| 项目 | 金额 | 依据 |\n|---|---|---|\n| 本金 | 10000 | 合同 |\n\n"
                   "详见[裁判文书](https://example.com/case)。\n\nA\\*B &amp; C\n\n";
  for (int i = 0; i < paragraphs; ++i) md += "原告与被告于二〇二四年签订借款合同，被告至今未还款，原告为维护合法权益，特诉至贵院。\n\n";
  return md + "此致\n\n某某人民法院\n";
}

class LegalDocumentExportTest : public ::testing::Test {
 protected:
  LegalDocumentExportDeps Deps(Dialogs* dialogs, bool window = true) {
    return {.hasWindow = [window] { return window; },
            .dialogs = [dialogs] { return dialogs; },
            .activeWorkspaceRoot = [this] { return (dir_ / "案件").string(); },
            .deliveryMu = mu_};
  }
  bool Fonts() { return legalDeliveryFonts().ok(); }
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
  std::mutex mu_;
};

TEST_F(LegalDocumentExportTest, RefusalsComeBeforeAnyDialog) {
  struct Case {
    std::string markdown, format, want;
  } cases[] = {
      {"标题\n\n正文", "doc", "仅支持导出 DOCX 或 PDF"},
      {"标题\n\n正文", "", "仅支持导出 DOCX 或 PDF"},
      {"   \n", "docx", ""},  // the model's own refusal
  };
  RecordingDialogs dialogs;
  for (const Case& c : cases) {
    auto got = ExportLegalDocument(Deps(&dialogs), c.markdown, c.format);
    ASSERT_FALSE(got.ok()) << c.format;
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
  EXPECT_TRUE(dialogs.seen.empty());
  // Before the window exists nothing is asked or written.
  auto early = ExportLegalDocument(Deps(&dialogs, false), "标题\n\n正文", "pdf");
  ASSERT_TRUE(early.ok()) << early.error().Text();
  EXPECT_TRUE(early->canceled);
  EXPECT_TRUE(dialogs.seen.empty());
}

TEST_F(LegalDocumentExportTest, TheDialogProposesASafeNameAndItsFilter) {
  std::filesystem::create_directory(dir_ / "案件");
  struct Case {
    std::string markdown, format, filename, filter, pattern;
  } cases[] = {
      {"甲/乙答辩状\n\n正文", " DOCX ", "案件-甲_乙答辩状.docx", "Word 文档 (*.docx)", "*.docx"},
      {"# 案由：借款\n\n正文", "pdf", "案件-案由：借款.pdf", "PDF (*.pdf)", "*.pdf"},
      // An answer that opens with a sentence: the case and the kind, not the sentence.
      {"您好，我是您的律师助手。请问有什么可以帮您？\n\n正文", "pdf", "案件-法律文书.pdf", "PDF (*.pdf)", "*.pdf"},
  };
  for (const Case& c : cases) {
    RecordingDialogs dialogs;
    dialogs.Answer("  ");  // blank: cancelled
    auto got = ExportLegalDocument(Deps(&dialogs), c.markdown, c.format);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(got->canceled);
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].title, "导出专业法律文书");
    EXPECT_EQ(dialogs.seen[0].defaultDirectory, (dir_ / "案件").string());
    EXPECT_EQ(dialogs.seen[0].defaultFilename, c.filename);
    EXPECT_EQ(dialogs.seen[0].filterName, c.filter);
    EXPECT_EQ(dialogs.seen[0].filterPattern, c.pattern);
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"案件"});
}

TEST_F(LegalDocumentExportTest, BothFormatsAreSavedPrivateAndStable) {
  if (!Fonts()) GTEST_SKIP() << "Noto Serif CJK is not installed";
  struct Case {
    std::string format, chosen, file;
  } cases[] = {
      {"docx", "起诉状.docx", "起诉状.docx"},
      {"pdf", "起诉状.PDF", "起诉状.PDF"},
  };
  for (const Case& c : cases) {
    std::string first;
    for (int round = 0; round < 2; ++round) {  // the second (a replacement the dialog confirmed) writes the same bytes
      RecordingDialogs dialogs;
      dialogs.Answer((dir_ / c.chosen).string());
      auto got = ExportLegalDocument(Deps(&dialogs), Answer(24), c.format);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_FALSE(got->canceled);
      EXPECT_EQ(got->path, (dir_ / c.file).string());
      EXPECT_EQ(got->format, c.format);
      EXPECT_EQ(got->exportedAt.size(), 20u) << got->exportedAt;
      EXPECT_TRUE(got->exportedAt.ends_with("Z"));
      const std::string bytes = dir_.Read(c.file);
      EXPECT_EQ(got->bytes, static_cast<int64_t>(bytes.size()));
      if (round == 0) first = bytes;
      EXPECT_EQ(bytes, first) << c.format;
      struct stat st {};
      ASSERT_EQ(stat(got->path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  EXPECT_EQ(Entries(), (std::vector<std::string>{"起诉状.PDF", "起诉状.docx"}));  // no temporary file stays

  const std::string docx = (dir_ / "起诉状.docx").string();
  EXPECT_LT(std::filesystem::file_size(docx), 1u << 20);
  const std::string body = RunTool({"unzip", "-p", docx, "word/document.xml"}, dir_.path()).out;
  for (const char* want : {R"(<w:pStyle w:val="Title"/>)", R"(<w:pStyle w:val="Heading1"/>)", ">A*B &amp; C<"}) {
    EXPECT_NE(body.find(want), std::string::npos) << want;
  }
  const std::string pdf = (dir_ / "起诉状.PDF").string();
  const std::string fonts = RunTool({"pdffonts", pdf}, dir_.path()).out;
  EXPECT_NE(fonts.find("NotoSerifCJK"), std::string::npos) << fonts;
  std::string text = RunTool({"pdftotext", pdf, "-"}, dir_.path()).out;
  std::erase(text, ' ');  // the extraction's blanks between CJK characters and digits vary
  EXPECT_NE(text.find("民事起诉状"), std::string::npos);
  EXPECT_NE(text.find("A*B&C"), std::string::npos);
  EXPECT_NE(text.find("第1/2页"), std::string::npos) << text;
  EXPECT_EQ(text.find("第1/3页"), std::string::npos) << text;
}

// A party's name with a character no installed face has: the PDF is refused before any dialog,
// naming it; the DOCX keeps it and says so. Common rare characters the face has pass unwarned.
TEST_F(LegalDocumentExportTest, ACharacterNoFontDrawsRefusesThePdfAndTheDocxKeepsItWithAWarning) {
  if (!Fonts()) GTEST_SKIP() << "Noto Serif CJK is not installed";
  const std::string md = "民事起诉状\n\n原告：张𰀀，被告：李龘。\n";
  RecordingDialogs dialogs;
  auto pdf = ExportLegalDocument(Deps(&dialogs), md, "pdf");
  ASSERT_FALSE(pdf.ok());
  EXPECT_EQ(pdf.error().Text().rfind("文书含有交付字体无法显示的字：𰀀（U+30000）", 0), 0u) << pdf.error().Text();
  EXPECT_TRUE(dialogs.seen.empty());

  dialogs.Answer((dir_ / "起诉状.docx").string());
  auto docx = ExportLegalDocument(Deps(&dialogs), md, "docx");
  ASSERT_TRUE(docx.ok()) << docx.error().Text();
  EXPECT_NE(docx->glyphWarning.find("𰀀（U+30000）"), std::string::npos) << docx->glyphWarning;
  // A reader without the face prints nothing at all, which proofreading misses: the warning says so.
  EXPECT_NE(docx->glyphWarning.find("可能显示为空白或方框"), std::string::npos) << docx->glyphWarning;

  // Party names of CJK Extension A the main Word face lacks: the second face carries them, so
  // only what neither face has is named.
  dialogs.Answer((dir_ / "起诉状二.docx").string());
  auto ext_a = ExportLegalDocument(Deps(&dialogs), "民事起诉状\n\n被告：李㐀，王㵘，张𰀀。\n", "docx");
  ASSERT_TRUE(ext_a.ok()) << ext_a.error().Text();
  EXPECT_EQ(ext_a->glyphWarning.rfind("文书含有交付字体没有的字：𰀀（U+30000）。", 0), 0u) << ext_a->glyphWarning;
  EXPECT_NE(RunTool({"unzip", "-p", docx->path, "word/document.xml"}, dir_.path()).out.find("张𰀀"), std::string::npos);

  // A rare character an installed face has is drawn; common text gets no warning in either.
  dialogs.Answer((dir_ / "起诉状.pdf").string());
  auto rare = ExportLegalDocument(Deps(&dialogs), "民事起诉状\n\n被告：李龘。\n", "pdf");
  ASSERT_TRUE(rare.ok()) << rare.error().Text();
  EXPECT_TRUE(rare->glyphWarning.empty());
  dialogs.Answer((dir_ / "答辩状.docx").string());
  auto common = ExportLegalDocument(Deps(&dialogs), "民事答辩状\n\n答辩人：王五，男，汉族。\n", "docx");
  ASSERT_TRUE(common.ok()) << common.error().Text();
  EXPECT_TRUE(common->glyphWarning.empty()) << common->glyphWarning;
}

// The global conversation's folder is a hidden one of the program: the dialog opens where the
// lawyer keeps documents, and after a delivery where she saved it.
TEST_F(LegalDocumentExportTest, TheGlobalConversationsDialogNeverOpensInAHiddenFolder) {
  const std::string home = config::userHomeDir();
  const std::string global = home + "/.config/vusk/global-workspace";
  const std::string first = legalExportStartFolder(global, "");
  EXPECT_EQ(first.find("/."), std::string::npos) << first;
  EXPECT_FALSE(first.empty());
  std::filesystem::create_directory(dir_ / "交付");
  EXPECT_EQ(legalExportStartFolder(global, (dir_ / "交付").string()), (dir_ / "交付").string());
  // A case folder is where its documents go.
  std::filesystem::create_directory(dir_ / "案件");
  EXPECT_EQ(legalExportStartFolder((dir_ / "案件").string(), (dir_ / "交付").string()), (dir_ / "案件").string());
  // Its proposed name holds no internal folder's name.
  EXPECT_EQ(legalExportFileStem(global, "法律意见书"), "法律意见书");
}

TEST_F(LegalDocumentExportTest, ChosenNamesKeepOrGetTheirExtension) {
  struct Case {
    std::string chosen, want;
  } cases[] = {
      {"答辩状", "答辩状.docx"},
      {"答辩状.DOCX", "答辩状.DOCX"},
      // The dialog asked about replacing "答辩状", which does not exist; the file it would have
      // become is the lawyer's earlier export.
      {"答辩状", "已有同名文件「答辩状.docx」，请重新选择保存位置或文件名"},
      {"答辩状.pdf", "保存文件必须使用 .docx 扩展名"},
      {"答辩状.", "保存文件必须使用 .docx 扩展名"},
  };
  if (!Fonts()) GTEST_SKIP() << "Noto Serif CJK is not installed";
  const auto bytes_of = [this](const char* name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string first;
  int row = 0;
  for (const Case& c : cases) {
    RecordingDialogs dialogs;
    dialogs.Answer((dir_ / c.chosen).string());
    auto got = ExportLegalDocument(Deps(&dialogs), "标题\n\n第 " + std::to_string(++row) + " 次导出", "docx");
    EXPECT_EQ(got.ok() ? std::filesystem::path(got->path).filename().string() : got.error().Text(), c.want);
    if (row == 1) first = bytes_of("答辩状.docx");
  }
  EXPECT_EQ(Entries(), (std::vector<std::string>{"答辩状.DOCX", "答辩状.docx"}));
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(bytes_of("答辩状.docx"), first);  // still the first export
}

TEST_F(LegalDocumentExportTest, ASecondDeliveryWhileTheDialogIsOpenIsRefused) {
  HeldDialogs held;
  auto first = std::async(std::launch::async, [&] { return ExportLegalDocument(Deps(&held), "标题\n\n正文", "pdf"); });
  ASSERT_EQ(held.opened.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  RecordingDialogs other;
  auto second = ExportLegalDocument(Deps(&other), "标题\n\n正文", "docx");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), kLegalDeliveryBusy);
  EXPECT_FALSE(mu_.try_lock());  // the progress report export meets the same lock
  held.answer.set_value("");
  auto done = first.get();
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->canceled);
  other.Answer("");
  auto next = ExportLegalDocument(Deps(&other), "标题\n\n正文", "docx");
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(other.seen.size(), 1u);
}

TEST_F(LegalDocumentExportTest, TheBoundMethodsAnswerThePage) {
  BoundMethods methods;
  RecordingDialogs dialogs;
  RegisterLegalDocumentExportMethods(methods, Deps(&dialogs));
  auto license = methods.Call("ProfessionalDeliveryFontLicense", json::Value::array());
  ASSERT_TRUE(license.ok());
  const std::string text = license->get<std::string>();
  for (const char* want : {"Noto Serif CJK SC", "SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007", "DISCLAIMER"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  dialogs.Answer("");
  auto canceled = methods.Call("ExportLegalDocument", json::Value::array({"标题\n\n正文", "pdf"}));
  ASSERT_TRUE(canceled.ok()) << canceled.error().Text();
  EXPECT_EQ(canceled->dump(), R"({"canceled":true})");
  EXPECT_FALSE(methods.Call("ExportLegalDocument", json::Value::array({"标题"})).ok());
}

}  // namespace
}  // namespace vusk::desktop
