// The OCR engine's answer: found in output where diagnostics may precede it, decoded strictly,
// and judged into an extraction with the messages the lawyer sees.
#include <algorithm>
#include <cmath>
#include <optional>
#include <nlohmann/detail/input/json_sax.hpp>

#include "desktop/docx/docx_text.h"
#include "desktop/materials/case_materials.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

constexpr size_t kMaxOCRTextBytes = kMaxCaseMaterialTextBytes;
constexpr size_t kMaxOCROutputMiB = 64;

// The DOM builder that also tells where a failed attempt stopped.
struct answerSax : nlohmann::detail::json_sax_dom_parser<json::Value> {
  using json_sax_dom_parser::json_sax_dom_parser;
  size_t failedAt = 0;
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    failedAt = position;
    return json_sax_dom_parser::parse_error(position, token, ex);
  }
};

Result<halvaneOCRJSON> DecodeAnswer(json::Value v) {
  if (!v.is_object()) return Error::New("answer is not an object");
  // A null member leaves its field as it was, as in the engine's own JSON reading.
  for (auto it = v.begin(); it != v.end();) it = it->is_null() ? v.erase(it) : std::next(it);
  halvaneOCRJSON a;
  VUSK_TRY(caseMaterialTakeBool(v, "success", a.success));
  VUSK_TRY(caseMaterialTakeString(v, "text", a.text));
  VUSK_TRY(caseMaterialTakeString(v, "file_type", a.file_type));
  VUSK_TRY(caseMaterialTakeString(v, "engine", a.engine));
  VUSK_TRY(caseMaterialTakeNumber(v, "confidence", a.confidence));
  VUSK_TRY(caseMaterialTakeBool(v, "ocr_performed", a.ocr_performed));
  VUSK_TRY(caseMaterialTakeBool(v, "review_needed", a.review_needed));
  VUSK_TRY(caseMaterialTakeString(v, "error", a.error));
  VUSK_TRY(caseMaterialTakeString(v, "error_code", a.error_code));
  if (auto it = v.find("warnings"); it != v.end()) {
    if (!it->is_array()) return Error::New("warnings must be an array");
    for (const json::Value& w : *it) {
      if (!w.is_string()) return Error::New("warnings must hold strings");
      a.warnings.push_back(w.get<std::string>());
    }
  }
  a.confidence = std::isfinite(a.confidence) ? std::clamp(a.confidence, 0.0, 1.0) : 0.0;
  return a;
}

// A file the engine says no run can read, as the error a read gives; none for every other answer.
std::optional<Error> EngineVerdict(std::string_view engine_code) {
  static constexpr struct {
    std::string_view engine, code, text;
  } kVerdicts[] = {
      {"encrypted", kMaterialEncryptedCode, "PDF 文件已加密"},
      {"damaged_pdf", kMaterialDamagedCode, "PDF 文件已损坏，无法打开，请取得完整的文件后重新导入"},
      {"damaged_image", kMaterialDamagedCode, "图片文件不完整或已损坏，请取得完整的文件后重新导入"},
      {"image_too_large", kMaterialImageTooLargeCode, "图片像素超过安全上限"},
      {"no_text", kMaterialNoWritingCode, "图片中没有可识别的文字"},
  };
  for (const auto& v : kVerdicts) {
    if (v.engine == engine_code) return Error::New(std::string(v.text), std::string(v.code));
  }
  return std::nullopt;
}

}  // namespace

Result<halvaneOCRJSON> parseHalvaneOCRJSON(std::string_view output) {
  // Failed attempts may read the output about twice over, no more: hostile output of nested,
  // never-closed objects costs linear work, not one full parse per "{".
  const size_t budget = 2 * output.size() + (size_t{16} << 20);
  size_t scanned = 0;
  for (size_t start = output.find('{'); start != std::string_view::npos && scanned <= budget;
       start = output.find('{', start + 1)) {
    json::Value value;
    answerSax sax(value, false);
    const bool parsed = json::Value::sax_parse(output.begin() + static_cast<std::ptrdiff_t>(start), output.end(), &sax,
                                               json::Value::input_format_t::json, /*strict=*/false);
    // Every attempt is charged at least a little, so a flood of lone braces stays cheap too.
    if (!parsed) {
      scanned += std::max<size_t>(sax.failedAt + 1, 256);
      continue;
    }
    auto answer = DecodeAnswer(std::move(value));
    if (answer.ok()) return answer;
    scanned += 256;
  }
  return Error::New("无法解析 Halvane OCR 输出");
}

Result<caseMaterialExtraction> judgeHalvaneOCRRun(const Context& run_ctx, const materialCommandOutcome& run,
                                                  std::string_view engine_path) {
  if (auto err = run_ctx.Err()) return Error::Wrap("OCR 处理已取消或超时", *err);
  if (run.overflow) return Error::New("OCR 运行时输出超过 " + std::to_string(kMaxOCROutputMiB) + "MB 限制");
  auto answer = parseHalvaneOCRJSON(run.output);
  if (!answer.ok()) {
    // Killed or crashed before it answered: another run may well read the file.
    if (!run.status.ok()) return Error::Wrap("识别引擎意外退出", run.status.error(), std::string(kMaterialEngineEndedCode));
    return std::move(answer).error();
  }
  if (!answer->success || TrimSpace(answer->text).empty()) {
    std::string why(TrimSpace(answer->error));
    if (why.empty() && !run.status.ok()) why = std::string(TrimSpace(run.status.error().Text()));
    if (auto verdict = EngineVerdict(answer->error_code)) return *verdict;
    return Error::New(why);
  }
  if (answer->text.size() > kMaxOCRTextBytes) {
    return Error::New("OCR 提取文本超过 20MB 限制", std::string(kMaterialTextTooLargeCode));
  }
  caseMaterialExtraction out;
  out.Text = normalizeMaterialText(answer->text);
  out.FileType = answer->file_type;
  if (out.FileType.empty()) {
    const size_t dot = engine_path.rfind('.');
    if (dot != std::string_view::npos && engine_path.find('/', dot) == std::string_view::npos) {
      out.FileType = ToLowerASCII(engine_path.substr(dot + 1));
    }
  }
  out.Engine = "halvane:" + answer->engine;
  out.OCRPerformed = answer->ocr_performed;
  out.Confidence = answer->confidence;
  out.ReviewNeeded = answer->ocr_performed || answer->review_needed;
  out.Warnings = answer->warnings;
  if (out.ReviewNeeded && out.Warnings.empty()) out.Warnings = {"OCR 识别结果建议人工复核"};
  return out;
}

}  // namespace vusk::desktop
