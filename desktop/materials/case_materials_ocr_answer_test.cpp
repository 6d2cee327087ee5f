// The engine's answer read out of output that logs precede and follow, and the order in which a
// run's outcome is judged.
#include <gtest/gtest.h>

#include "desktop/materials/case_materials.h"

namespace vusk::desktop {
namespace {

// Each "{" starts one attempt: text that does not parse, or an object with a field of the wrong
// type, moves the search to the next "{". Parsing is not strict about what follows the object, so
// trailing logs do no harm.
TEST(HalvaneOCRAnswer, TakesTheFirstObjectThatDecodesWholeIntoAFreshRecord) {
  const std::string good = R"({"success":true,"text":"第一条","file_type":"image","engine":"tesseract","confidence":0.8,"ocr_performed":true,"warnings":["复核"]})";
  struct Case {
    std::string name, output;
    bool ok;
    std::string text;
    double confidence = 0;
  };
  // In the second row {model}, {'a' and {not each fail to parse before the good object is reached,
  // and the trailing "{" is never tried. 1e999 fails the parse itself, so it is never clamped as 7
  // and -2 are.
  const std::vector<Case> cases = {
      {"alone", good, true, "第一条", 0.8},
      {"after logs with braces", "[Halvane OCR] loading {model} {'a': 1}\n{not json\n" + good + "\ntrailing {", true, "第一条", 0.8},
      // A rejected fragment gives nothing to the answer that follows it.
      {"a fragment of the wrong type first", R"({"success":true,"text":"伪造","confidence":"x"} {"engine":"tesseract"})",
       true, ""},
      {"wrong type then a whole answer", R"({"success":"yes","text":"伪造"})" "\n" + good, true, "第一条", 0.8},
      {"confidence above one", R"({"success":true,"text":"x","confidence":7})", true, "x", 1},
      {"confidence below zero", R"({"success":true,"text":"x","confidence":-2})", true, "x", 0},
      {"confidence out of range of a double", R"({"success":true,"text":"x","confidence":1e999})", false, ""},
      {"null members and unknown keys", R"({"success":true,"text":"x","error":null,"processing_time_ms":5,"extra":[1]})", true, "x", 0},
      {"no brace", "Traceback: boom", false, ""},
      {"never closed", "{\"success\":true,\"text\":\"x\"", false, ""},
  };
  for (const Case& c : cases) {
    auto got = parseHalvaneOCRJSON(c.output);
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (!c.ok) {
      // The reason each attempt failed is dropped, so one message covers every unreadable output.
      EXPECT_EQ(got.error().Text(), "无法解析 Halvane OCR 输出") << c.name;
      continue;
    }
    EXPECT_EQ(got->text, c.text) << c.name;
    EXPECT_EQ(got->confidence, c.confidence) << c.name;
  }
  // Floods of braces and of nested objects that never close end in bounded work.
  EXPECT_FALSE(parseHalvaneOCRJSON(std::string(16 << 20, '{')).ok());
  // This makes 500,000 bytes, giving a budget of 1,000,000 + 16,777,216. An attempt reads to the
  // end before failing, so about 36 attempts use the budget up instead of 100,000.
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "{\"a\":";
  EXPECT_FALSE(parseHalvaneOCRJSON(nested).ok());
  // ok() says only that an object decoded, not that the engine succeeded; the judge turns a false
  // success into an error.
  auto fragment = parseHalvaneOCRJSON(R"({"success":true,"text":"伪造","confidence":"x"} {"engine":"tesseract"})");
  ASSERT_TRUE(fragment.ok());
  EXPECT_FALSE(fragment->success);
}

// Rows carry later faults too, so reordering the checks changes a result: the cancelled run also
// overflowed and exited with 1, yet only the cancellation is reported.
TEST(HalvaneOCRAnswer, ARunIsJudgedInOrder) {
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  const Status exited = Error::New("exit status 1");
  // The escapes are JSON's, decoded by the parser; normalizing then trims the lines and leaves one
  // blank line of the two.
  const std::string answer = R"({"success":true,"text":"\n 判决书 \r\n\r\n\r\n第一页\n","engine":"pymupdf","confidence":0.9})";
  struct Case {
    std::string name;
    // Points at contexts declared outside the table, which must outlive it.
    const Context* ctx;
    materialCommandOutcome run;
    std::string want;  // the error, or the text
  };
  const Context background = Context::Background();
  const std::vector<Case> cases = {
      {"cancelled first", &ended, {answer, true, exited}, "OCR 处理已取消或超时: context canceled"},
      {"overflow next", &background, {answer, true, Ok()}, "OCR 运行时输出超过 64MB 限制"},
      {"no answer from a failed run", &background, {"Traceback", false, exited}, "识别引擎意外退出: exit status 1"},
      {"no answer from a clean run", &background, {"hello", false, Ok()}, "无法解析 Halvane OCR 输出"},
      {"the engine's error", &background, {R"({"success":false,"error":" OCR 未识别到文本 "})", false, exited}, "OCR 未识别到文本"},
      {"blank text, the run's failure", &background, {R"({"success":true,"text":"  "})", false, exited}, "exit status 1"},
      {"an answer beats the exit status", &background, {answer, false, exited}, "判决书\n\n第一页"},
  };
  for (const Case& c : cases) {
    auto got = judgeHalvaneOCRRun(*c.ctx, c.run, "/dev/fd/3/source.pdf");
    EXPECT_EQ(got.ok() ? got->Text : got.error().Text(), c.want) << c.name;
  }
  // An engine that ended without answering is said as such, and may be tried again.
  auto ended_run = judgeHalvaneOCRRun(background, {"", false, Error::New("signal 9")}, "x.pdf");
  ASSERT_FALSE(ended_run.ok());
  // Whether a retry is offered follows from the code that the wrapped error carries, not from its
  // wording.
  const caseMaterialFailureReason killed = caseMaterialReadFailure(ended_run.error());
  EXPECT_EQ(killed.message, "材料解析失败：识别引擎意外退出，可以重试");
  EXPECT_TRUE(caseMaterialFailureRetryable(killed.code));
  // No file_type was sent, so the path's extension is taken in lower case. Without ocr_performed
  // or review_needed, no default warning is added.
  auto text_layer = judgeHalvaneOCRRun(background, {answer, false, Ok()}, "/dev/fd/3/source.PDF");
  ASSERT_TRUE(text_layer.ok());
  EXPECT_EQ(text_layer->FileType, "pdf");
  EXPECT_EQ(text_layer->Engine, "halvane:pymupdf");
  EXPECT_FALSE(text_layer->ReviewNeeded);
  EXPECT_TRUE(text_layer->Warnings.empty());
  // A file_type that was sent wins over the extension, and ocr_performed alone is enough to ask
  // for a review.
  auto scan = judgeHalvaneOCRRun(
      background, {R"({"success":true,"text":"x","file_type":"scanned_pdf","engine":"tesseract","ocr_performed":true})", false, Ok()},
      "/dev/fd/3/source.pdf");
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(scan->FileType, "scanned_pdf");
  EXPECT_TRUE(scan->ReviewNeeded);
  EXPECT_EQ(scan->Warnings, std::vector<std::string>{"OCR 识别结果建议人工复核"});
  // 20 × 1,048,576 + 1 bytes, one past 20 MiB; the size is checked before the text is normalized.
  auto long_text = judgeHalvaneOCRRun(
      background, {R"({"success":true,"text":")" + std::string(20971521, 'a') + "\"}", false, Ok()}, "/dev/fd/3/s.png");
  ASSERT_FALSE(long_text.ok());
  EXPECT_EQ(long_text.error().Text(), "OCR 提取文本超过 20MB 限制");
}

}  // namespace
}  // namespace vusk::desktop
