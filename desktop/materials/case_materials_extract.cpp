// Text extraction of a staged material: the route by extension, the direct read of text formats
// and the DOCX reader. The OCR engine is not part of this build: its route fails as a processing
// failure, so those sources wait in the quarantine for a retry.
#include <unistd.h>

#include <cerrno>
#include <set>

#include "desktop/docx/docx_text.h"
#include "desktop/materials/case_materials.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/encoding/encoding.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

constexpr uint64_t kMaxDirectTextBytes = 20971520;

// From the last "." to the end, lower-cased, when no "/" follows it.
std::string MaterialExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "";
  return ToLowerASCII(name.substr(dot));
}

}  // namespace

Result<std::string> readMaterialTextFile(int file) {
  if (::lseek(file, 0, SEEK_SET) < 0) return fileutil::OsError("seek", "material", errno);
  auto read = fileutil::ReadAllCapped(file, kMaxDirectTextBytes, "material");
  if (!read.ok()) {
    if (read.error().Has(fileutil::kFileTooLarge)) return Error::New("提取文本超过 20MB 限制");
    return std::move(read).error();
  }
  const std::string& bytes = *read;
  const encoding::Kind kind = encoding::Detect(bytes);
  if (kind == encoding::Kind::LossyUTF8) return Error::New("无法识别文本编码或文件包含二进制内容");
  const std::string text = encoding::Decode(bytes, kind);
  if (text.find('\0') != std::string::npos || !IsValidUtf8(text)) return Error::New("文件包含二进制内容");
  std::string trimmed(TrimSpace(text));
  if (trimmed.empty()) return Error::New("材料中没有可用文字");
  return trimmed;
}

Result<caseMaterialExtraction> extractCaseMaterialFromPinnedFile(const Context& ctx, int file,
                                                                 std::string_view file_name,
                                                                 const caseMaterialTransaction* txn) {
  static const std::set<std::string, std::less<>> kDirect = {".txt", ".md",  ".markdown", ".csv",
                                                             ".json", ".xml", ".htm",      ".html"};
  static const std::set<std::string, std::less<>> kOCR = {".pdf", ".png", ".jpg",  ".jpeg",
                                                          ".bmp", ".tif", ".tiff", ".webp"};
  if (auto err = ctx.Err()) return *err;
  const std::string ext = MaterialExtension(file_name);
  if (kDirect.contains(ext)) {
    caseMaterialExtraction out;
    out.Text = VUSK_TRY(readMaterialTextFile(file));
    out.FileType = ext.substr(1);
    out.Engine = "direct_read";
    out.Confidence = 1;
    return out;
  }
  if (ext == ".docx") {
    caseMaterialExtraction out;
    out.Text = VUSK_TRY(extractDOCXTextFile(file));
    out.FileType = "docx";
    out.Engine = "docx_xml";
    out.Confidence = 0.95;
    return out;
  }
  if (kOCR.contains(ext)) {
    if (txn == nullptr || !txn->root.valid() || txn->journal.stagedSource.empty()) {
      return Error::New("OCR 暂存文件句柄不可用");
    }
    return Error::New("无法解析该材料：Halvane 材料识别引擎尚未完成 PaddleOCR 模型安装和预热");
  }
  return Error::New("暂不支持的材料格式：" + ext);
}

}  // namespace vusk::desktop
