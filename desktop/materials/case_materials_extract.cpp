// Text extraction of a staged material: the route by extension, the direct read of text formats,
// the DOCX reader, and the OCR engine for PDFs and images, which reaches the staged copy through
// the transaction's folder passed as its descriptor 3.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <system_error>

#include "desktop/docx/docx_text.h"
#include "desktop/materials/case_materials.h"
#include "desktop/materials/material_ocr_interpreter.h"
#include "desktop/materials/material_ocr_runtime.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/encoding/encoding.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

constexpr uint64_t kMaxDirectTextBytes = kMaxCaseMaterialTextBytes;
constexpr size_t kMaxOCROutputBytes = 67108864;

// From the last "." to the end, lower-cased, when no "/" follows it.
std::string MaterialExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "";
  return ToLowerASCII(name.substr(dot));
}

}  // namespace

Result<caseMaterialExtraction> extractWithHalvaneOCRCommand(const Context& ctx, const std::string& engine_path,
                                                            int folder, const caseMaterialPageProgress& pages) {
  const materialOCRSource source = VUSK_TRY(ensureMaterialOCRSource());
  const materialOCREngineChoice engine = VUSK_TRY(chooseMaterialOCREngineInterpreter(ctx, source.root));
  auto [run_ctx, cancel] = Context::WithCancel(ctx);
  std::vector<std::string> args = {source.script, "auto", engine_path};
  if (folder >= 0) args.push_back(std::string("/dev/fd/3/") + kMaterialOCRProgressFile);
  materialCommand cmd{.program = engine.python,
                      .args = std::move(args),
                      .env = materialOCRProcessEnv(source.root),
                      .dir = source.root,
                      .fd3 = folder};
  // The run's time follows the pages the engine reports; the watch ends it past its allowance.
  materialOCRPageWatch watch(folder, cancel, pages);
  // The interpreter's version test and dependency self-test run beside the engine instead of
  // before it, which saves their whole time on every file: the engine's answer is read only once
  // both have passed, and a failure ends the engine at once and is the run's failure.
  std::future<materialCommandOutcome> running;
  try {
    running = std::async(std::launch::async, [&] { return runMaterialCommand(run_ctx, cmd, kMaxOCROutputBytes); });
  } catch (const std::system_error&) {  // no thread to spare: test first, then run
  }
  if (Status tested = materialOCREngineSelfTest(ctx, source.root, engine); !tested.ok()) {
    cancel();
    if (running.valid()) running.wait();
    return std::move(tested).error();
  }
  const materialCommandOutcome run = running.valid() ? running.get() : runMaterialCommand(run_ctx, cmd, kMaxOCROutputBytes);
  watch.Stop();
  if (auto expired = watch.Expired(); expired && !ctx.Done()) return *expired;
  auto judged = judgeHalvaneOCRRun(run_ctx, run, engine_path);
  cancel();
  return judged;
}

Result<caseMaterialExtraction> extractWithHalvaneOCRPinned(const Context& ctx, const caseMaterialTransaction* txn,
                                                           std::string_view file_name,
                                                           const caseMaterialPageProgress& pages) {
  if (txn == nullptr || !txn->root.valid() || txn->journal.stagedSource.empty()) {
    return Error::New("OCR 暂存文件句柄不可用");
  }
  VUSK_TRY(verifyCaseMaterialTransactionPath(txn));
  // The engine opens the staged copy below the folder the transaction holds, never a path into
  // the case folder.
  fileutil::UniqueFd folder(::openat(txn->root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fileutil::OsError("open", txn->absolute, errno);
  caseMaterialExtraction out =
      VUSK_TRY(extractWithHalvaneOCRCommand(ctx, "/dev/fd/3/" + txn->journal.stagedSource, folder.get(), pages));
  if (out.FileType.empty()) {
    const std::string ext = MaterialExtension(file_name);
    if (!ext.empty()) out.FileType = ext.substr(1);
  }
  return out;
}

Result<std::string> readMaterialTextFile(int file) {
  if (::lseek(file, 0, SEEK_SET) < 0) return fileutil::OsError("seek", "material", errno);
  auto read = fileutil::ReadAllCapped(file, kMaxDirectTextBytes, "material");
  if (!read.ok()) {
    if (read.error().Has(fileutil::kFileTooLarge)) {
      return Error::New("提取文本超过 20MB 限制", std::string(kMaterialTextTooLargeCode));
    }
    return std::move(read).error();
  }
  const std::string& bytes = *read;
  const encoding::Kind kind = encoding::Detect(bytes);
  if (kind == encoding::Kind::LossyUTF8) {
    return Error::New("无法识别文本编码或文件包含二进制内容", std::string(kMaterialBinaryCode));
  }
  const std::string text = encoding::Decode(bytes, kind);
  if (text.find('\0') != std::string::npos || !IsValidUtf8(text)) {
    return Error::New("文件包含二进制内容", std::string(kMaterialBinaryCode));
  }
  std::string trimmed(TrimSpace(text));
  if (trimmed.empty()) return Error::New("材料中没有可用文字", std::string(kMaterialEmptyCode));
  return trimmed;
}

Result<caseMaterialExtraction> extractCaseMaterialFromPinnedFile(const Context& ctx, int file,
                                                                 std::string_view file_name,
                                                                 const caseMaterialTransaction* txn,
                                                                 const caseMaterialPageProgress& pages) {
  static const std::set<std::string, std::less<>> kDirect = {".txt", ".md",  ".markdown", ".csv",
                                                             ".json", ".xml", ".htm",      ".html"};
  static const std::set<std::string, std::less<>> kOCR = {".pdf", ".png", ".jpg",  ".jpeg",
                                                          ".bmp", ".tif", ".tiff", ".webp"};
  if (auto err = ctx.Err()) return *err;
  const std::string ext = MaterialExtension(file_name);
  if (struct stat st {}; ::fstat(file, &st) == 0 && st.st_size == 0) {
    return Error::New("文件为空（0 字节）", std::string(kMaterialEmptyCode));
  }
  if (auto mismatch = caseMaterialFormatMismatch(file, ext)) return *mismatch;
  if (kDirect.contains(ext)) {
    caseMaterialExtraction out;
    out.Text = VUSK_TRY(readMaterialTextFile(file));
    out.FileType = ext.substr(1);
    out.Engine = "direct_read";
    out.Confidence = 1;
    return out;
  }
  if (ext == ".docx") {
    docxText read = VUSK_TRY(extractDOCXTextFile(file, {.headings = true}));
    caseMaterialExtraction out;
    out.Text = std::move(read.text);
    out.FileType = "docx";
    out.Engine = "docx_xml";
    out.Confidence = 0.95;
    if (read.entitiesDeclared) {
      out.ReviewNeeded = true;
      out.Warnings.push_back(kMaterialEntitiesWarning);
    }
    return out;
  }
  if (kOCR.contains(ext)) {
    if (auto damaged = caseMaterialDamaged(file, ext)) return *damaged;
    auto out = extractWithHalvaneOCRPinned(ctx, txn, file_name, pages);
    if (!out.ok()) return Error::Wrap("无法解析该材料", std::move(out).error());
    if (trimMaterialSpace(out->Text).empty()) {
      return Error::Wrap("无法解析该材料", Error::New("材料中没有可用文字", std::string(kMaterialEmptyCode)));
    }
    return out;
  }
  if (ext == ".zip" || ext == ".rar" || ext == ".7z") {
    return Error::New("压缩包不能直接导入，请解压后导入其中的文件", std::string(kMaterialUnsupportedOwnWayCode));
  }
  if (ext == ".xlsx" || ext == ".xls" || ext == ".et") {
    return Error::New("表格文件暂不能直接导入，请另存为 CSV 后导入", std::string(kMaterialUnsupportedOwnWayCode));
  }
  return Error::New("暂不支持的材料格式：" + ext, std::string(kMaterialUnsupportedCode));
}

}  // namespace vusk::desktop
