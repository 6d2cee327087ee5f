/*
 * Takes a legal document from Markdown to a saved DOCX or PDF: it parses the text, checks the
 * glyphs, asks for a file name, builds the bytes in memory and writes them. The bound method only
 * checks its arguments and passes them to ExportLegalDocument. The delivery lock is held from
 * before the parsing until the return, dialog included, and guards the remembered folder, which
 * the next dialog may start in.
 */
#include "desktop/delivery/legal_document_export.h"

#include <glib.h>

#include <filesystem>

#include "desktop/delivery/legal_delivery_fonts.h"
#include "desktop/delivery/legal_docx_writer.h"
#include "desktop/delivery/legal_font_subset.h"
#include "desktop/delivery/legal_pdf_writer.h"
#include "internal/base/strings.h"
#include "internal/base/format.h"
#include "internal/config/paths.h"

namespace vusk::desktop {

namespace {

// The folder of the last delivery of this run (guarded by the delivery lock).
std::string lastDeliveryFolder;

// True when any part of the path below the home folder starts with a dot: with home "/home/u",
// "/home/u/.app/space" is hidden and "/home/u/cases" is not. The home folder itself and paths
// outside it give false; the added "/" keeps "/home/u2" from counting as inside.
bool HiddenBelowHome(const std::string& path) {
  const std::string home = config::userHomeDir();
  if (home.empty() || path.size() <= home.size() || !path.starts_with(home + "/")) return false;
  for (const auto& part : std::filesystem::path(path.substr(home.size() + 1))) {
    if (part.string().starts_with('.')) return true;
  }
  return false;
}

}  // namespace

// Picks the first that applies: a real workspace root, the folder of the last delivery, the
// desktop's documents folder, "Documents" under home, then home itself.
std::string legalExportStartFolder(const std::string& root, const std::string& last) {
  if (!HiddenBelowHome(root) && !TrimSpace(root).empty() && root != ".") return dialogDefaultDirectory(root);
  if (!last.empty()) return dialogDefaultDirectory(last);
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  const std::string home = config::userHomeDir();
  // The documents setting can point at the home folder itself, which is no real choice, so
  // "Documents" is tried first. GLib owns the string; it is not freed here.
  if (documents != nullptr && std::string_view(documents) != home) return dialogDefaultDirectory(documents);
  std::error_code ec;
  // The error_code form makes a folder that cannot be examined count as absent instead of
  // throwing.
  if (!home.empty() && std::filesystem::is_directory(home + "/Documents", ec)) return home + "/Documents";
  return dialogDefaultDirectory(home);
}

std::string legalExportFileStem(const std::string& root, std::string_view title) {
  // A document's own title names its kind (起诉状, 法律意见书); an answer without one starts with
  // a sentence, which is no file name.
  constexpr size_t kMaxKindCodePoints = 24;
  std::string kind(TrimSpace(title));
  // "。" marks a sentence anywhere in the title, the other marks only at its end, so a title with a
  // "." in the middle is kept.
  const bool sentence = kind.ends_with("。") || kind.ends_with("？") || kind.ends_with("！") ||
                        kind.find("。") != std::string::npos || kind.ends_with("?") || kind.ends_with(".");
  // The limit counts code points, not bytes: 24 Chinese characters, usually 72 bytes in UTF-8,
  // still pass, and the 25th brings the default title.
  if (kind.empty() || sentence || RuneCount(kind) > kMaxKindCodePoints) kind = std::string(kLegalDefaultTitle);
  // The case is its folder's name; the global workspace (an internal folder) names none.
  const std::string folder = std::filesystem::path(root).filename().string();
  // A folder "case7" with the title "起诉状" gives "case7-起诉状". A root ending in "/" has an empty
  // filename() and so counts as no case.
  const bool a_case = !HiddenBelowHome(root) && !TrimSpace(root).empty() && root != "." && !folder.empty();
  return safeLegalExportFilename(a_case ? folder + "-" + kind : kind);
}

// What the fonts cannot draw: a PDF is refused, a DOCX says so and keeps the characters.
Result<std::string> legalGlyphWarning(const LegalDocument& doc, std::string_view format) {
  if (format == "pdf") {
    const LegalGlyphCoverage coverage = VUSK_TRY(legalGlyphCoverage(legalDocumentTextCodePoints(doc)));
    // Only characters that no installed face has stop a PDF; those merely outside the delivery
    // face do not.
    if (!coverage.nowhere.empty()) return Error::New(legalPdfMissingGlyphsText(coverage.nowhere));
    return std::string();
  }
  const std::vector<char32_t> lacking = VUSK_TRY(legalDocxFaceLacks(legalDocumentTextCodePoints(doc)));
  if (lacking.empty()) return std::string();
  return "文书含有交付字体没有的字：" + describeLegalCharacters(lacking) +
         "。Word 文档保留了这些字，但在没有相应字体的电脑上可能显示为空白或方框，请打开逐字核对。";
}

Result<LegalDocumentExportResult> ExportLegalDocument(const LegalDocumentExportDeps& deps, std::string_view markdown,
                                                      std::string_view raw_format) {
  // " PDF " becomes "pdf". The later comparisons, the extension and the result all rely on this
  // normalised form.
  const std::string format = ToLowerASCII(TrimSpace(raw_format));
  if (format != "docx" && format != "pdf") return Error::New("仅支持导出 DOCX 或 PDF");

  const bool has_window = deps.hasWindow && deps.hasWindow();
  // Taken without waiting: a second export while a dialog is open returns the busy error at once
  // instead of queueing behind it.
  std::unique_lock<std::mutex> delivery(deps.deliveryMu, std::defer_lock);
  if (has_window && !delivery.try_lock()) return Error::New(std::string(kLegalDeliveryBusy));

  const LegalDocument doc = VUSK_TRY(parseLegalDocument(markdown));
  // Before the dialog: a PDF that would lose a character is refused before anything is asked.
  const std::string glyph_warning = VUSK_TRY(legalGlyphWarning(doc, format));
  Dialogs* dialogs = deps.dialogs ? deps.dialogs() : nullptr;
  // Comes after the parsing and the glyph check, so even without a window a bad document gives its
  // error and not "canceled".
  if (!has_window || dialogs == nullptr) return LegalDocumentExportResult{.canceled = true};

  const std::string extension = "." + format;
  const std::string root = deps.activeWorkspaceRoot ? deps.activeWorkspaceRoot() : std::string(".");
  const std::string chosen = VUSK_TRY(dialogs->ChooseSaveFile(
      {.title = "导出专业法律文书",
       .defaultDirectory = legalExportStartFolder(root, lastDeliveryFolder),
       .defaultFilename = legalExportFileStem(root, doc.title) + extension,
       .filterName = std::string(format == "docx" ? "Word 文档" : "PDF") + " (*" + extension + ")",
       .filterPattern = "*" + extension}));
  // An empty choice means the dialog was dismissed: that is a normal result, not an error.
  if (TrimSpace(chosen).empty()) return LegalDocumentExportResult{.canceled = true};
  const std::string path = VUSK_TRY(legalExportPathWithExtension(chosen, format));

  // The whole file is built before anything is written, so a failed build leaves an existing file
  // at the path untouched.
  const std::string bytes =
      format == "docx"
          ? VUSK_TRY(buildLegalDocumentDOCXWithMetadata(doc, kLegalDeliveryApplication, "", kLegalDeliveryApplication))
          : VUSK_TRY(buildLegalDocumentPDFWithMetadata(doc, kLegalDeliveryApplication, "", kLegalDeliveryApplication));
  VUSK_TRY(writeProfessionalDeliveryFile(path, bytes));
  // Reached only after a successful write, so a cancelled or failed export does not change the
  // next start folder.
  if (delivery.owns_lock()) lastDeliveryFolder = std::filesystem::path(path).parent_path().string();
  return LegalDocumentExportResult{.canceled = false,
                                   .path = path,
                                   .format = format,
                                   .bytes = static_cast<int64_t>(bytes.size()),
                                   .exportedAt = FormatRFC3339Fixed(std::chrono::system_clock::now(), 0),
                                   .glyphWarning = glyph_warning};
}

void RegisterLegalDocumentExportMethods(BoundMethods& methods, LegalDocumentExportDeps deps) {
  // The handler keeps its own copy of deps, whose mutex is shared and must outlive the
  // registration.
  methods.Register("ExportLegalDocument", [deps](const json::Value& args) -> Result<json::Value> {
    // Both types are checked before the conversions below; further arguments are ignored.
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
