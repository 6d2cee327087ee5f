// The lawyer's redaction workflow over one case: list the parsed materials, preview the findings
// of one, apply a chosen selection as an audited redacted copy in "案件材料/脱敏副本". The server
// keeps no preview: apply reads the material again and accepts the selection only when the
// rebuilt preview has the hash the lawyer saw and contains every selected finding.
//
//   std::string text = VUSK_TRY(readCaseRedactionDocumentPinned(pinned, "起诉状.md"));
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/account/auth_session.h"
#include "desktop/cases/case_root.h"
#include "desktop/materials/case_materials_redaction_detect.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

inline constexpr uint64_t kMaxCaseRedactionDocumentBytes = 20ull << 20;
inline constexpr size_t kCaseRedactionTruncationLimit = 5000;
// A material this long (in characters) with nothing found is published only once the lawyer
// confirmed it: a text layer read wrongly finds nothing and would go out whole.
inline constexpr size_t kCaseRedactionQuietLength = 500;
inline constexpr std::string_view kCaseRedactionNoFindingsText =
    "这份材料篇幅较长，却没有识别到任何需要脱敏的内容，可能是文字读取异常。请核对原文，确认无误后再生成脱敏副本";

// Asked before every change on disk; its error aborts the change.
using caseRedactionAuthorizer = std::function<Status()>;

Result<std::string> cleanCaseRedactionDocumentID(std::string_view id);
std::string caseRedactionPreviewHash(std::string_view text);
// The careful read of one parsed material (a regular file of at most 20 MiB, valid UTF-8).
Result<std::string> readCaseRedactionDocumentPinned(const pinnedCaseMaterialRoot& pinned, std::string_view id);
Result<std::string> readCaseRedactionDocument(std::string_view case_folder, std::string_view id);

// The machine's header of a parsed material (its title, the reading line, the extracted facts
// before "## 解析正文") is not the document's text: its findings are neither counted nor offered,
// and every one but a case number is applied to the copy whatever the lawyer chose. The byte the
// document's own text starts at (0 for a text not laid out so).
size_t caseRedactionHeaderEnd(std::string_view text);
bool caseRedactionInHeader(const CaseRedactionFinding& f, size_t header_end);

// `reg` is the case's register (scanCaseRedactionMaterialsPinned); none: this text alone.
// The preview's findings, counts and warning are the document's own.
json::Value buildCaseRedactionPreview(std::string_view id, std::string_view text,
                                      caseRedactionDetection* detection = nullptr,
                                      const CaseRedactionRegister* reg = nullptr);

// The case's register as every reader sees it: as stored, then the case's name (its title and
// its folder's name) and every parsed material fed in, oldest first (the order new parties are
// numbered in), each material with its findings over the growing register.
struct caseRedactionMaterialFindings {
  std::string id;
  caseRedactionDetection detection;
};
struct caseRedactionCaseScan {
  std::vector<caseRedactionMaterialFindings> materials;
  CaseRedactionRegister reg;
  std::vector<std::string> unreadable;  // materials left out
};
Result<caseRedactionCaseScan> scanCaseRedactionMaterialsPinned(const pinnedCaseMaterialRoot& pinned);
// The same scan over `stored` in place of the stored register (an empty one: what the case's
// name and materials alone give).
Result<caseRedactionCaseScan> scanCaseRedactionMaterialsOverPinned(const pinnedCaseMaterialRoot& pinned,
                                                                   const CaseRedactionRegister& stored);
// The names a case goes by for its register: the title the lawyer gave it and its folder's name.
std::vector<std::string> caseRedactionCaseNames(std::string_view root);
// The parsed materials' names, sizes and times, newest first (what the redaction list shows).
Result<json::Value> listCaseRedactionDocumentsPinned(const pinnedCaseMaterialRoot& pinned);

// The copy's and the report's names for the N-th pair of a base.
std::pair<std::string, std::string> caseRedactionOutputNames(std::string_view base, int n);

struct caseRedactionPublished {
  std::string outputRelativePath, reportRelativePath;
};
// Publishes the copy and then its report under the first free N; never replaces a file.
// `report` lacks outputFile and outputSha256, which are filled in here.
Result<caseRedactionPublished> writeCaseRedactionPairPinnedAuthorized(const pinnedCaseMaterialRoot& pinned,
                                                                      std::string_view base, std::string_view copy,
                                                                      const caseRedactionAuthorizer& authorize,
                                                                      json::Value report);
void removeCaseRedactionPublishedPair(const pinnedCaseMaterialRoot& pinned, std::string_view copy_path,
                                      std::string_view report_path);

// One apply at a time in the whole program.
std::mutex& caseRedactionApplyMu();

// The bound methods' work.
Result<json::Value> listCaseRedactionDocuments(const AuthSession& session, std::string_view workspace_root);
Result<json::Value> previewCaseRedaction(const AuthSession& session, std::string_view workspace_root,
                                         std::string_view document_id);
Result<json::Value> applyCaseRedaction(const AuthSession& session, const json::Value& request);
// {"damaged": true} while the case's register cannot be read: no preview or copy is made until
// she rebuilds it, which keeps the damaged file beside it and reads the case's parties in again
// from its name and materials (her earlier ticks are not known any more).
Result<json::Value> caseRedactionRegisterState(const AuthSession& session, std::string_view workspace_root);
Result<json::Value> rebuildDamagedCaseRedactionRegister(const AuthSession& session, std::string_view workspace_root);

}  // namespace vusk::desktop
