#include "desktop/delivery/legal_document_export.h"

#include "desktop/delivery/legal_docx_writer.h"
#include "desktop/delivery/legal_pdf_writer.h"
#include "internal/base/strings.h"
#include "internal/base/format.h"

namespace vusk::desktop {

Result<LegalDocumentExportResult> ExportLegalDocument(const LegalDocumentExportDeps& deps, std::string_view markdown,
                                                      std::string_view raw_format) {
  const std::string format = ToLowerASCII(TrimSpace(raw_format));
  if (format != "docx" && format != "pdf") return Error::New("仅支持导出 DOCX 或 PDF");

  const bool has_window = deps.hasWindow && deps.hasWindow();
  std::unique_lock<std::mutex> delivery(deps.deliveryMu, std::defer_lock);
  if (has_window && !delivery.try_lock()) return Error::New(std::string(kLegalDeliveryBusy));

  const LegalDocument doc = VUSK_TRY(parseLegalDocument(markdown));
  Dialogs* dialogs = deps.dialogs ? deps.dialogs() : nullptr;
  if (!has_window || dialogs == nullptr) return LegalDocumentExportResult{.canceled = true};

  const std::string extension = "." + format;
  const std::string root = deps.activeWorkspaceRoot ? deps.activeWorkspaceRoot() : std::string(".");
  const std::string chosen = VUSK_TRY(dialogs->ChooseSaveFile(
      {.title = "导出专业法律文书",
       .defaultDirectory = dialogDefaultDirectory(root),
       .defaultFilename = safeLegalExportFilename(doc.title) + extension,
       .filterName = std::string(format == "docx" ? "Word 文档" : "PDF") + " (*" + extension + ")",
       .filterPattern = "*" + extension}));
  if (TrimSpace(chosen).empty()) return LegalDocumentExportResult{.canceled = true};
  const std::string path = VUSK_TRY(legalExportPathWithExtension(chosen, format));

  const std::string bytes =
      format == "docx"
          ? VUSK_TRY(buildLegalDocumentDOCXWithMetadata(doc, kLegalDeliveryApplication, "", kLegalDeliveryApplication))
          : VUSK_TRY(buildLegalDocumentPDFWithMetadata(doc, kLegalDeliveryApplication, "", kLegalDeliveryApplication));
  VUSK_TRY(writeProfessionalDeliveryFile(path, bytes));
  return LegalDocumentExportResult{.canceled = false,
                                   .path = path,
                                   .format = format,
                                   .bytes = static_cast<int64_t>(bytes.size()),
                                   .exportedAt = FormatRFC3339Fixed(std::chrono::system_clock::now(), 0)};
}

void RegisterLegalDocumentExportMethods(BoundMethods& methods, LegalDocumentExportDeps deps) {
  methods.Register("ExportLegalDocument", [deps](const json::Value& args) -> Result<json::Value> {
    if (!args.is_array() || args.size() < 2 || !args[0].is_string() || !args[1].is_string()) {
      return Error::New("导出文书需要文本与格式");
    }
    const LegalDocumentExportResult result =
        VUSK_TRY(ExportLegalDocument(deps, args[0].get<std::string>(), args[1].get<std::string>()));
    return legalDocumentExportResultJSON(result);
  });
  methods.Register("ProfessionalDeliveryFontLicense", [](const json::Value&) -> Result<json::Value> {
    return json::Value(std::string(professionalDeliveryFontLicense()));
  });
}

}  // namespace vusk::desktop
