// PDFs and images through a real App: on Debian's own engine from an empty home (tesseract,
// PyMuPDF), and through a fake engine planted as the runtime's interpreter that reports what it
// was given (arguments, descriptor 3, environment).
#include <future>

#include "desktop/materials/case_materials_app_fixture.h"
#include "desktop/materials/material_ocr_runtime.h"
#include "internal/base/format.h"
#include "internal/config/child_env.h"
#include "tests/support/wait.h"
#include "tests/support/character_error_rate.h"

namespace vusk::desktop::materialstest {
namespace {

constexpr char kParagraph[] =
    "第一条 借款金额为人民币伍万元整（¥50,000.00），借款人应当按照约定的用途使用借款。\n"
    "第二条 借款期限自二〇二四年三月五日起至二〇二五年三月四日止。\n"
    "第三条 因本合同发生的争议，向出借人住所地人民法院提起诉讼。";

using vusk::testing::CharacterErrorRate;

// What a fake engine's "image" begins with, so the program hands it to the engine at all.
const std::string kPNGSignature("\x89PNG\r\n\x1a\n", 8);

class CaseMaterialsOCRAppTest : public CaseMaterialsAppTest {
 protected:
  std::string Runtime() { return home_->home() + "/.vusk/material-ocr"; }
  json::Value Report(const std::string& name) { return json::Value::parse(Read(parsed_ + "/" + name + ".processing.json")); }
  std::string Markdown(const std::string& name) { return Read(parsed_ + "/" + name + ".md"); }

  // A 300 dpi scan of `text` in Noto Serif CJK, as a PNG.
  void RenderScan(const std::string& path, const std::string& text) {
    ASSERT_EQ(Shell("convert -density 300 -background white -fill black -font Noto-Serif-CJK-SC -pointsize 12 "
                    "-interline-spacing 20 -size 2080x caption:'" + text + "' -bordercolor white -border 200x300 "
                    "-type Grayscale '" + path + "' 2>&1 && echo ok"),
              "ok");
  }

  // The runtime's interpreter replaced by a shell script that answers the version test by running
  // `version` (a supported one by default), the dependency self-test by running `self_test` (all
  // ready by default), and answers an
  // "auto" run with `answer`, after recording its arguments, environment, descriptor 3's listing,
  // the staged copy's digest and its process id in `report_` (the variable R); the marker made
  // current.
  void PlantFakeEngine(const std::string& answer, const std::string& before_answer = "",
                       const std::string& self_test = kAllReady, const std::string& version = kSupported) {
    auto source = ensureMaterialOCRSource();
    ASSERT_TRUE(source.ok()) << source.error().Text();
    report_ = home_->root() + "/engine-report";
    fs::create_directories(Runtime() + "/.venv/bin");
    const std::string python = Runtime() + "/.venv/bin/python";
    Write(python, "#!/bin/sh\n"
                  "R='" + report_ + "'\n"
                  "case \"$1\" in\n"
                  "  --version) " + version + "; exit 0;;\n"
                  "  -I) " + self_test + "; exit 0;;\n"
                  "esac\n"
                  "printf '%s\\n' \"$@\" > \"$R.args\"\n"
                  "env > \"$R.env\"\n"
                  "ls /dev/fd/3/ > \"$R.fd3\"\n"
                  "sha256sum < \"$3\" | cut -c1-64 > \"$R.sha\"\n"
                  "echo $$ > \"$R.pid\"\n" + before_answer +
                  "echo '[Halvane OCR] a diagnostic with { braces'\n"
                  "cat <<'ANSWER'\n" + answer + "\nANSWER\n");
    fs::permissions(python, fs::perms(0755));
    ASSERT_TRUE(writeMaterialOCRReadyMarker(source->root).ok());
  }

  static constexpr char kSupported[] = "echo 'Python 3.11.2'";
  static constexpr char kAllReady[] =
      "echo '{\"success\":true,\"pdf_ready\":true,\"tesseract_ready\":true,\"ocr_ready\":true}'";
  std::string report_;
};

TEST_F(CaseMaterialsOCRAppTest, ScansAndTextLayerPDFsImportOnDebiansEngineFromAnEmptyHome) {
  ASSERT_FALSE(fs::exists(Runtime()));
  RenderScan(src_ + "/扫描件.png", kParagraph);
  // A worse scan of it: skewed by 2° and grainy, as a phone or an old scanner gives it.
  ASSERT_EQ(Shell("convert -seed 7 '" + src_ + "/扫描件.png' -rotate 2 -background white -flatten -attenuate 0.6 "
                  "+noise Gaussian -type Grayscale '" + src_ + "/翻拍件.png' 2>&1 && echo ok"),
            "ok");
  // The same scan as the one page of a PDF without a text layer.
  ASSERT_EQ(Shell("cd '" + src_ + "' && /usr/bin/python3.11 -c \"import fitz; d=fitz.open(); p=d.new_page(width=595, "
                  "height=842); p.insert_image(p.rect, filename='扫描件.png'); d.save('扫描件.pdf')\" && echo ok"),
            "ok");
  // LibreOffice is given ASCII names: it cannot load a non-ASCII one under the tests' locale.
  Write(src_ + "/complaint.txt", "民事起诉状\n原告：张三\n被告：李四\n诉讼请求：判令被告返还借款人民币伍万元整。\n");
  const std::string log = Shell("cd '" + src_ + "' && soffice -env:UserInstallation=file://" + home_->root() +
                                "/lo --headless --convert-to pdf --outdir '" + src_ + "' complaint.txt 2>&1");
  ASSERT_TRUE(fs::exists(src_ + "/complaint.pdf")) << log;
  fs::rename(src_ + "/complaint.pdf", src_ + "/起诉状.PDF");

  auto imported = Import({src_ + "/扫描件.png", src_ + "/扫描件.pdf", src_ + "/起诉状.PDF", src_ + "/翻拍件.png"});
  ASSERT_TRUE(imported.ok()) << imported.error().Text();
  ASSERT_EQ(imported->size(), 4u);
  for (const json::Value& r : *imported) ASSERT_EQ(r.value("status", ""), "completed") << r.dump();

  const json::Value png = Report("扫描件.png");
  EXPECT_EQ(png["engine"], "halvane:tesseract");
  EXPECT_EQ(png["fileType"], "image");
  EXPECT_EQ(png["ocrPerformed"], true);
  EXPECT_EQ(png["reviewNeeded"], true);
  EXPECT_EQ(png["warnings"], json::Value::array({"图片 OCR 结果建议人工复核"})) << png.dump();
  const json::Value scanned = Report("扫描件.pdf");
  EXPECT_EQ(scanned["engine"], "halvane:tesseract");
  EXPECT_EQ(scanned["fileType"], "scanned_pdf");
  EXPECT_EQ(scanned["reviewNeeded"], true);
  EXPECT_EQ(Report("翻拍件.png")["engine"], "halvane:tesseract");
  for (const std::string name : {"扫描件.png", "扫描件.pdf", "翻拍件.png"}) {
    const std::string md = Markdown(name);
    const size_t body = md.find("第一条");
    ASSERT_NE(body, std::string::npos) << md;
    EXPECT_LE(CharacterErrorRate(kParagraph, md.substr(body, md.find("第三条") + 120 - body)), 0.05) << md;
    // Read by chi_sim alone the amount comes out as 《850,000.00: a wrong sum, not a typo.
    EXPECT_NE(md.find("¥50,000.00"), std::string::npos) << name << md;
  }
  const json::Value text_layer = Report("起诉状.PDF");
  EXPECT_EQ(text_layer["engine"], "halvane:pymupdf");
  EXPECT_EQ(text_layer["fileType"], "pdf");
  EXPECT_EQ(text_layer["ocrPerformed"], false);
  EXPECT_EQ(text_layer["reviewNeeded"], false);
  EXPECT_EQ(text_layer["confidence"], 0.9);
  EXPECT_NE(Markdown("起诉状.PDF").find("判令被告返还借款人民币伍万元整"), std::string::npos);

  // The runtime folder the route made: private, the program's own script, no marker.
  EXPECT_EQ(Mode(home_->home() + "/.vusk"), "700");
  EXPECT_EQ(Mode(Runtime()), "700");
  EXPECT_EQ(Mode(Runtime() + "/ocr_agent.py"), "644");
  EXPECT_EQ(Read(Runtime() + "/ocr_agent.py"), embeddedMaterialOCRScript());
  EXPECT_FALSE(fs::exists(Runtime() + "/.runtime-ready"));
}

// The program's environment as a desktop session and a loaded configuration make it: stored keys,
// the gateway token, the session's bus, display and agents. Set before the App starts: its
// threads read the environment, which must not change under them.
class CaseMaterialsOCRSessionTest : public CaseMaterialsOCRAppTest {
 protected:
  void Configure(AppOptions&) override {
    home_->Set("VUSK_STORED_TEST_KEY", "sk-stored-secret");
    config::noteCredentialEnvName("VUSK_STORED_TEST_KEY");
    home_->Set("VUSK_GATEWAY_TOKEN", "gateway-secret");
    home_->Set("PADDLE_OCR_BASE_DIR", "/elsewhere");
    for (const char* name : config::kHostSessionEnvNames) home_->Set(name, std::string("session-") + name);
  }
};

// The engine parses untrusted files: it gets no stored key and no way into the user's session.
TEST_F(CaseMaterialsOCRSessionTest, AFakeEngineReadsTheStagedCopyThroughDescriptorThreeWithoutKeysOrSession) {
  PlantFakeEngine(R"({"success": true, "text": "  伪引擎识别的文字\n", "engine": "fake", "confidence": 7, )"
                  R"("ocr_performed": true, "warnings": []})");
  Write(src_ + "/照片.PNG", kPNGSignature + "not really a picture");
  auto imported = Import({src_ + "/照片.PNG"});
  ASSERT_TRUE(imported.ok()) << imported.error().Text();
  ASSERT_EQ((*imported)[0].value("status", ""), "completed") << (*imported)[0].dump();

  const json::Value report = Report("照片.PNG");
  EXPECT_EQ(report["engine"], "halvane:fake");
  EXPECT_EQ(report["fileType"], "png");  // none sent: the name's extension
  EXPECT_EQ(report["confidence"], 1);    // clamped
  EXPECT_EQ(report["warnings"], json::Value::array({"OCR 识别结果建议人工复核"})) << report.dump();
  EXPECT_NE(Markdown("照片.PNG").find("伪引擎识别的文字"), std::string::npos);

  // The staged copy, reached below the transaction's folder as descriptor 3, and the page report
  // beside it.
  const std::string args = Read(report_ + ".args");
  const std::string prefix = Runtime() + "/ocr_agent.py\nauto\n/dev/fd/3/";
  const std::string suffix = "\n/dev/fd/3/ocr-progress.json\n";
  ASSERT_EQ(args.substr(0, prefix.size()), prefix) << args;
  ASSERT_TRUE(args.ends_with(suffix)) << args;
  const std::string staged = args.substr(prefix.size(), args.size() - prefix.size() - suffix.size());
  EXPECT_NE(Read(report_ + ".fd3").find(staged + "\n"), std::string::npos) << Read(report_ + ".fd3");
  EXPECT_EQ(Read(report_ + ".sha"), Sha256sum(src_ + "/照片.PNG") + "\n");
  const std::string env = Read(report_ + ".env");
  EXPECT_EQ(env.find("sk-stored-secret"), std::string::npos) << env;
  EXPECT_EQ(env.find("gateway-secret"), std::string::npos) << env;
  EXPECT_EQ(env.find("session-"), std::string::npos) << env;
  for (const std::string want :
       {std::string("PYTHONIOENCODING=utf-8\n"), "PADDLE_OCR_BASE_DIR=" + Runtime() + "/models\n",
        "XDG_CACHE_HOME=" + Runtime() + "/ocr-cache\n", "HF_HOME=" + Runtime() + "/models/huggingface\n"}) {
    EXPECT_NE(env.find(want), std::string::npos) << want << env;
  }
  EXPECT_EQ(env.find("/elsewhere"), std::string::npos) << "the runtime's values replace inherited ones";
}

TEST_F(CaseMaterialsOCRAppTest, EngineFailuresAreProcessingFailuresAndARetryOnceItWorksRemovesTheEntry) {
  // Part one's state: no engine could run (here: the runtime folder is a link, never followed).
  const std::string elsewhere = MakeFolder("elsewhere");
  fs::create_symlink(elsewhere, Runtime());
  ASSERT_EQ(Shell("cd '" + src_ + "' && /usr/bin/python3.11 -c \"import fitz; d=fitz.open(); p=d.new_page(); "
                  "p.insert_text((72, 72), '判决书：本院认为，被告应当返还借款人民币伍万元整。', fontname='china-s'); "
                  "d.save('pdf.pdf')\" && mv pdf.pdf 判决书.pdf && echo ok"),
            "ok");
  auto first = Import({src_ + "/判决书.pdf"});
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ((*first)[0]["errorCode"], "processing_failed") << (*first)[0].dump();
  EXPECT_TRUE(Names(elsewhere).empty());
  const std::string id = (*first)[0]["id"].get<std::string>();

  fs::remove(Runtime());
  auto retried = AppCall("RetryCaseMaterialFailure", json::Value::array({root_, id}));
  ASSERT_TRUE(retried.ok()) << retried.error().Text();
  EXPECT_EQ((*retried)["status"], "completed") << retried->dump();
  EXPECT_EQ(Report("判决书.pdf")["engine"], "halvane:pymupdf");
  EXPECT_TRUE(AppCall("ListCaseMaterialFailures", json::Value::array({root_}))->empty());

  // An engine that answers a failure, or nothing readable, fails the file, never the run.
  Write(src_ + "/坏.pdf", "%PDF-1.4 broken\n%%EOF\n");
  Write(src_ + "/坏2.pdf", "%PDF-1.4 broken too\n%%EOF\n");
  PlantFakeEngine(R"({"success": false, "error": "PDF 解析失败: broken"})");
  auto failed = Import({src_ + "/坏.pdf"});
  PlantFakeEngine("not json", "exit 3\n");
  auto unreadable = Import({src_ + "/坏2.pdf"});
  // One that ends without an answer is said as such: a retry may help both.
  for (const auto& [run, code] : {std::pair{&failed, "processing_failed"}, std::pair{&unreadable, "engine_ended"}}) {
    ASSERT_TRUE(run->ok()) << run->error().Text();
    EXPECT_EQ((**run)[0]["errorCode"], code) << (**run)[0].dump();
    EXPECT_EQ((**run)[0]["retryable"], true) << (**run)[0].dump();
  }
  EXPECT_EQ(AppCall("ListCaseMaterialFailures", json::Value::array({root_}))->size(), 2u);
}

// The dependency self-test runs while the engine already reads: a failing test is the file's
// failure, whether the engine has answered by then (its text is never taken) or still runs (it
// is ended, instead of running its two minutes). The fake self-test answers once the engine has
// written its process id (or after ten seconds), so an engine started only after the test shows
// as no process id.
TEST_F(CaseMaterialsOCRAppTest, AFailingSelfTestBesideTheEngineFailsTheFileAndEndsTheEngine) {
  // Each failing test answers only once the engine has written its pid.
  const std::string engine_started = "for i in $(seq 200); do [ -s \"$R.pid\" ] && break; sleep 0.05; done; ";
  const std::string not_ready =
      engine_started + "echo '{\"success\":true,\"pdf_ready\":true,\"tesseract_ready\":false,\"ocr_ready\":false}'";
  const struct {
    std::string name, before_answer, self_test, version;
  } cases[] = {{"答完.png", "", not_ready, kSupported},
               {"未完.png", "sleep 120\n", not_ready, kSupported},
               {"旧版.png", "sleep 120\n", kAllReady, engine_started + "echo 'Python 2.7.18'"},
               {"已答旧版.png", "", kAllReady, engine_started + "echo 'Python 3.9.2'"}};
  for (const auto& c : cases) {
    PlantFakeEngine(R"({"success": true, "text": "不应采用的文字", "engine": "fake"})", c.before_answer, c.self_test,
                    c.version);
    fs::remove(report_ + ".pid");
    Write(src_ + "/" + c.name, kPNGSignature + "png");
    const auto started = std::chrono::steady_clock::now();
    auto imported = Import({src_ + "/" + c.name});
    ASSERT_TRUE(imported.ok()) << imported.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << c.name;
    EXPECT_EQ((*imported)[0]["errorCode"], "processing_failed") << (*imported)[0].dump();
    EXPECT_FALSE(fs::exists(parsed_ + "/" + c.name + ".md")) << c.name;
    ASSERT_FALSE(Read(report_ + ".pid").empty()) << c.name << ": the engine started only after the tests";
    const pid_t engine = std::stoi(Read(report_ + ".pid"));
    EXPECT_TRUE(testing::WaitUntil([&] { return ::kill(engine, 0) != 0; })) << c.name;
  }
}

TEST_F(CaseMaterialsOCRAppTest, CancellingTheImportKillsTheRunningEngine) {
  PlantFakeEngine("{}", "sleep 120\n");
  Write(src_ + "/慢.png", kPNGSignature + "png");
  auto running = std::async(std::launch::async, [&] { return Import({src_ + "/慢.png"}); });
  ASSERT_TRUE(testing::WaitUntil([&] { return !Read(report_ + ".pid").empty(); }));
  const pid_t engine = std::stoi(Read(report_ + ".pid"));
  // A case page opened now is told what runs, and a second import is refused.
  auto now = AppCall("RunningCaseMaterialImport", json::Value::array({root_}));
  ASSERT_TRUE(now.ok()) << now.error().Text();
  EXPECT_EQ((*now)["fileName"], "慢.png") << now->dump();
  EXPECT_EQ((*now)["state"], "processing") << now->dump();
  auto second = Import({src_ + "/慢.png"});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "该案件已有材料导入任务");
  auto cancelled = AppCall("CancelCaseMaterialImport", json::Value::array({root_}));
  ASSERT_TRUE(cancelled.ok());
  auto result = running.get();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().Text().find("材料导入已取消"), std::string::npos) << result.error().Text();
  EXPECT_TRUE(testing::WaitUntil([&] { return ::kill(engine, 0) != 0; }));
  ASSERT_TRUE(AwaitState("cancelled"));
  EXPECT_TRUE(AppCall("RunningCaseMaterialImport", json::Value::array({root_}))->is_null());
}

// A run's time is a base plus a share for each page the engine reports: a file whose pages need
// longer than the base alone still imports, and one that passes its allowance is a time-out that
// names its pages, never a cancellation; the run's last word agrees with the file's.
TEST_F(CaseMaterialsOCRAppTest, TheReadingTimeFollowsTheReportedPagesAndATimeOutSaysSo) {
  setMaterialOCRTimeAllowance({std::chrono::seconds(2), std::chrono::seconds(2)});
  struct restore {
    ~restore() { setMaterialOCRTimeAllowance({std::chrono::seconds(180), std::chrono::seconds(15)}); }
  } restored;
  // Four pages, read in 3.5 s: past the base, well within the base and the pages' share (10 s).
  PlantFakeEngine(R"({"success": true, "text": "第一页至第四页的文字", "engine": "tesseract", "ocr_performed": true})",
                  "printf '{\"pages\": 4, \"done\": 0}' > \"$4\"; sleep 1.5; "
                  "printf '{\"pages\": 4, \"done\": 2}' > \"$4\"; sleep 2\n");
  Write(src_ + "/四页.pdf", "%PDF-1.4 four pages\n%%EOF\n");
  auto read = Import({src_ + "/四页.pdf"});
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ((*read)[0]["status"], "completed") << (*read)[0].dump();
  ASSERT_TRUE(AwaitState("completed"));
  {
    std::lock_guard lock(events_mu_);
    std::vector<std::string> pages;
    for (const auto& e : progress_) {
      if (e["state"] == "recognizing") pages.push_back(e["message"].get<std::string>());
    }
    EXPECT_EQ(pages, (std::vector<std::string>{"已识别 0/4 页", "已识别 2/4 页"}));
    progress_.clear();
  }

  // Three pages, stuck after the first: ended at 8 s, and said so.
  PlantFakeEngine("{}", "printf '{\"pages\": 3, \"done\": 1}' > \"$4\"; sleep 120\n");
  Write(src_ + "/卷宗.pdf", "%PDF-1.4 stuck\n%%EOF\n");
  const auto started = std::chrono::steady_clock::now();
  auto stuck = Import({src_ + "/卷宗.pdf"});
  ASSERT_TRUE(stuck.ok()) << stuck.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  const json::Value& r = (*stuck)[0];
  EXPECT_EQ(r["errorCode"], "ocr_timed_out") << r.dump();
  EXPECT_EQ(r["error"], "OCR 处理超时：共 3 页，已识别 1 页，超过本文件 8 秒的识别时限，可稍后重试");
  EXPECT_EQ(r["retryable"], true);
  const pid_t engine = std::stoi(Read(report_ + ".pid"));
  EXPECT_TRUE(testing::WaitUntil([&] { return ::kill(engine, 0) != 0; }));
  ASSERT_TRUE(AwaitState("completed"));
  std::lock_guard lock(events_mu_);
  EXPECT_EQ(progress_.back()["message"], "案件材料处理结束：已导入 0 份，未完成 1 份") << progress_.back().dump();
}

}  // namespace
}  // namespace vusk::desktop::materialstest
