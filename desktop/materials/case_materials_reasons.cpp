// Why a picked file could not be read, in words a lawyer can act on: the fixed text of a failed
// read, then what the program knows (an empty file, too much text, a ZIP bomb, a PDF renamed
// .docx …), and whether a retry of the same bytes could ever end otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <array>
#include <set>

#include "desktop/docx/docx_archive.h"
#include "desktop/docx/docx_text.h"
#include "desktop/materials/case_materials.h"

namespace vusk::desktop {
namespace {

constexpr char kFixedText[] = "材料解析失败";

// The link of the chain that carries `code`.
const Error* WithCode(const Error& error, std::string_view code) {
  for (const Error* e = &error; e != nullptr; e = e->Cause()) {
    if (e->Code() == code) return e;
  }
  return nullptr;
}

// The kinds a content check can tell apart, by the extensions that name them.
struct contentKind {
  std::string_view magic, label;
  std::initializer_list<std::string_view> extensions;
};
const std::array<contentKind, 7>& Kinds() {
  static const std::array<contentKind, 7> kinds = {{
      {"%PDF-", "PDF", {".pdf"}},
      {std::string_view("PK\x03\x04", 4), "ZIP 压缩包（如 DOCX）", {".docx"}},
      {"\x89PNG", "PNG 图片", {".png"}},
      {"\xFF\xD8\xFF", "JPEG 图片", {".jpg", ".jpeg"}},
      {std::string_view("\xD0\xCF\x11\xE0", 4), "旧版 Office 文档（如 DOC）", {".doc"}},
      {std::string_view("II*\0", 4), "TIFF 图片", {".tif", ".tiff"}},
      {std::string_view("MM\0*", 4), "TIFF 图片", {".tif", ".tiff"}},
  }};
  return kinds;
}

// The extensions whose content the reader needs in one form: a DOCX is a ZIP, a PDF a PDF, and
// an image is no PDF or ZIP (images of one kind named as another are read all the same).
bool Contradicts(std::string_view label, std::string_view extension) {
  static const std::set<std::string_view> kImages = {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp"};
  if (extension == ".docx" || extension == ".pdf") {
    for (const contentKind& k : Kinds()) {
      if (k.label == label) {
        for (std::string_view e : k.extensions) {
          if (e == extension) return false;
        }
        return true;
      }
    }
    return false;
  }
  if (kImages.contains(extension)) return label == "PDF" || label == "ZIP 压缩包（如 DOCX）";
  return false;
}

}  // namespace

std::string caseMaterialContentKind(std::string_view head) {
  for (const contentKind& k : Kinds()) {
    if (head.starts_with(k.magic)) return std::string(k.label);
  }
  return "";
}

std::optional<Error> caseMaterialFormatMismatch(int file, std::string_view extension) {
  char buf[8] = {};
  const ssize_t got = ::pread(file, buf, sizeof buf, 0);
  if (got <= 0) return std::nullopt;
  const std::string kind = caseMaterialContentKind(std::string_view(buf, static_cast<size_t>(got)));
  if (kind.empty() || !Contradicts(kind, extension)) return std::nullopt;
  return Error::New("文件内容是 " + kind + "，与扩展名 " + std::string(extension) + " 不符，请改回正确的扩展名后重新导入",
                    std::string(kMaterialFormatMismatchCode));
}

std::optional<Error> caseMaterialDamaged(int file, std::string_view extension) {
  static const std::set<std::string_view> kImages = {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp"};
  const bool pdf = extension == ".pdf";
  if (!pdf && !kImages.contains(extension)) return std::nullopt;
  struct stat st {};
  if (::fstat(file, &st) != 0 || st.st_size <= 0) return std::nullopt;
  const auto size = static_cast<uint64_t>(st.st_size);
  auto read_at = [&](uint64_t at, size_t n) {
    std::string out(n, '\0');
    const ssize_t got = ::pread(file, out.data(), n, static_cast<off_t>(at));
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  };
  if (pdf) {
    // Readers accept the header anywhere in the first kilobyte; a whole file ends with "%%EOF",
    // give or take some trailing bytes a writer left.
    if (read_at(0, 1024).find("%PDF-") == std::string::npos) {
      return Error::New("文件已损坏或不是有效的 PDF", std::string(kMaterialDamagedCode));
    }
    const uint64_t tail = std::min<uint64_t>(size, 2048);
    if (read_at(size - tail, tail).find("%%EOF") == std::string::npos) {
      return Error::New("PDF 文件不完整或已损坏，请取得完整的文件后重新导入", std::string(kMaterialDamagedCode));
    }
    return std::nullopt;
  }
  const std::string head = read_at(0, 16);
  const std::string kind = caseMaterialContentKind(head);
  const bool image = kind.ends_with("图片") || head.starts_with("BM") ||
                     (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP");
  if (!image) return Error::New("文件已损坏或不是有效的图片", std::string(kMaterialDamagedCode));
  return std::nullopt;
}

caseMaterialFailureReason caseMaterialReadFailure(const Error& error) {
  auto said = [](std::string code, std::string reason) {
    return caseMaterialFailureReason{std::move(code), std::string(kFixedText) + "：" + reason};
  };
  if (const Error* e = WithCode(error, kMaterialOCRTimedOutCode)) return {"ocr_timed_out", e->Text() + "，可稍后重试"};
  if (const Error* e = WithCode(error, kMaterialFormatMismatchCode)) return said("format_mismatch", e->Text());
  if (const Error* e = WithCode(error, kMaterialUnsupportedOwnWayCode)) return {"unsupported_format", e->Text()};
  if (const Error* e = WithCode(error, kMaterialUnsupportedCode)) {
    return {"unsupported_format", e->Text() + "，请另存为 PDF、DOCX 或文本后导入"};
  }
  if (const Error* e = WithCode(error, kMaterialEmptyCode); e != nullptr && e->Text().starts_with("文件为空")) {
    return said("empty_material", e->Text());
  }
  if (error.Has(kMaterialEmptyCode) || error.Has(kDOCXNoTextCode)) return said("empty_material", "文件中没有可用文字");
  if (error.Has(kMaterialTextTooLargeCode) || error.Has(kDOCXTextTooLargeCode)) {
    return said("text_too_large", "提取的文字超过 20MB 上限，请拆分后分别导入");
  }
  if (error.Has(kDOCXOverLimitCode)) {
    return said("archive_over_limit", "DOCX 解压后的内容超过安全上限，文件可能已损坏或被刻意构造");
  }
  if (error.Has(kDOCXDamagedCode)) return said("damaged_file", "DOCX 文件已损坏或不完整，请用文字处理软件重新保存后导入");
  if (error.Has(kMaterialEncryptedCode)) {
    return said("encrypted_pdf", "PDF 文件已加密，请取得无密码的版本后重新导入");
  }
  if (error.Has(kMaterialNoWritingCode)) {
    return said("no_writing", "图片中没有可识别的文字（如现场或实物照片），不能作为文字材料导入");
  }
  if (error.Has(kMaterialImageTooLargeCode)) {
    return said("image_too_large", "图片像素超过安全上限，请缩小或另存为较小的图片后重新导入");
  }
  if (const Error* e = WithCode(error, kMaterialDamagedCode)) return said("damaged_file", e->Text());
  if (error.Has(kMaterialBinaryCode)) return said("binary_content", "文件包含二进制内容，不是可读的文本");
  if (error.Has(kMaterialEngineEndedCode)) return {"engine_ended", "材料解析失败：识别引擎意外退出，可以重试"};
  return {"processing_failed", "材料解析失败，请重试或重新选择文件"};
}

bool caseMaterialFailureRetryable(std::string_view code) {
  static const std::set<std::string_view> kFinal = {
      "empty_material", "text_too_large",     "archive_over_limit",       "damaged_file",  "format_mismatch",
      "binary_content", "unsupported_format", "legacy_reselect_required", "encrypted_pdf", "no_writing",
      "image_too_large"};
  return !kFinal.contains(code);
}

}  // namespace vusk::desktop
