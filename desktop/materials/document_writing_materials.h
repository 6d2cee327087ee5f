// The redacted writing materials of a case and the armed document-writing prompt.
//
// With programmatic redaction on, nothing of a case reaches a model except redacted copies whose
// audit reports prove that they cover the parsed texts as they are now. The preparation picks,
// for every parsed Markdown material, the newest audited copy that matches the material's
// current text, checks the copy against its report and joins the copies into one bundle
// ("===== 脱敏材料 k =====" before each) with the bundle's SHA-256. Document writing, case
// analysis, legal research, citation checks and the red team all take their redacted material
// from here, so there is one rule for what counts as a valid copy: a report is valid when every
// finding is accounted for, applied or listed in `unselectedFindings` (a lawyer may leave some
// unselected). A report that fails its checks, or belongs to an older text, is passed over; only
// a material left without any valid current copy stops the preparation.
//
//   auto prepared = VUSK_TRY(prepareDocumentWritingRedactedMaterials(access.Root));
//   prompt = ... + prepared.Content + ...;   // then ArmDocumentWritingSubmission with prepared.SHA256
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/account/auth_session.h"
#include "desktop/account/project_access.h"
#include "desktop/account/submission_guard.h"
#include "desktop/cases/case_root.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

class BoundMethods;
class TabRegistry;
struct caseRedactedWritingMaterials;
struct caseLeftInClearChoice;

inline constexpr std::string_view kDocumentWritingPurpose = "document-writing";
// What heads each copy in a bundle ("===== 脱敏材料 k ====="): a text that holds one carries a
// redacted bundle.
inline constexpr std::string_view kRedactedBundleHeading = "===== 脱敏材料 ";
inline bool holdsRedactedBundle(std::string_view text) { return text.find(kRedactedBundleHeading) != std::string_view::npos; }
inline constexpr size_t kMaxWritingParsedEntries = 500;
inline constexpr int64_t kMaxWritingMaterialBytes = 20 << 20;  // a parsed text or a copy
inline constexpr size_t kMaxWritingCopiesEntries = 1000;
inline constexpr size_t kMaxWritingReports = 500;
inline constexpr int64_t kMaxWritingReportBytes = 1 << 20;
// What one prompt may carry of copies (the headers come on top).
inline constexpr int64_t kWritingBundleBudget = 1 << 20;

struct PreparedRedactionAudit {
  std::string SourceDocument, OutputFile, SourceSHA256, OutputSHA256;
  int64_t DetectedCount = 0, AppliedCount = 0;
  int64_t UnselectedCount = 0;  // the findings the lawyer left unselected
};

struct PreparedDocumentWritingExclusion {
  int64_t Ordinal = 0;     // 1-based, every entry of the parsed folder counted in name order
  std::string ReasonCode;  // directory, hidden or unsupported_extension
  std::string Name;        // the entry's name in the parsed folder
};

struct PreparedDocumentWritingMaterials {
  std::string Content;  // the bundle, trimmed
  int64_t FileCount = 0;
  std::string SHA256;   // of Content
  std::vector<std::string> Documents;                   // the copies' texts, bundle order
  std::vector<PreparedRedactionAudit> RedactionAudits;  // one per document
  std::vector<PreparedDocumentWritingExclusion> Exclusions;
};
// What the page sees: content, fileCount, sha256.
json::Value preparedDocumentWritingMaterialsJSON(const PreparedDocumentWritingMaterials& prepared);

// Every element of `rel` below the root handle is a real folder; a link or anything else fails
// with "文书模板目录不能是符号链接：<prefix>".
Status rejectDocumentTemplateSymlinkComponents(int root_fd, std::string_view rel);

// No owned-project check: callers pass a root they checked. `budget` bounds the copies' bytes in
// the bundle: one prompt's 1 MiB by default; a search over the copies passes its own total.
Result<PreparedDocumentWritingMaterials> prepareDocumentWritingRedactedMaterials(
    std::string_view root, int64_t budget = kWritingBundleBudget);
Result<PreparedDocumentWritingMaterials> prepareDocumentWritingRedactedMaterialsPinned(
    const pinnedCaseMaterialRoot& pinned, int64_t budget = kWritingBundleBudget);
// The same without looking at the switch, for a caller that treats redaction as on by its own
// rule (the red team: also when the case never set it).
Result<PreparedDocumentWritingMaterials> readAuditedRedactedCopiesPinned(const pinnedCaseMaterialRoot& pinned,
                                                                         int64_t budget = kWritingBundleBudget);

// The copies as the case features take them (CaseAppHooks::redactedWritingMaterials).
Result<caseRedactedWritingMaterials> caseRedactedWritingMaterialsOf(const std::string& root, int64_t budget);

// The bound methods' work.
Result<PreparedDocumentWritingMaterials> PrepareDocumentWritingRedactedMaterials(const AuthSession& session,
                                                                                 std::string_view root);
struct DocumentWritingDeps {
  const AuthSession& session;
  TabRegistry& tabs;
  SubmissionGuardStore& guards;
};
Status ArmDocumentWritingSubmission(const DocumentWritingDeps& deps, const std::string& tab_id,
                                    const std::string& root, bool redaction_enabled, const std::string& snapshot,
                                    const std::string& prompt, const caseLeftInClearChoice& left_in_clear);
// The submit's last look at an armed document-writing prompt: the switch, the copies and the text.
Status checkDocumentWritingSubmission(const documentWritingSubmissionGuard& guard, const std::string& text);

// PrepareDocumentWritingRedactedMaterials and ArmDocumentWritingSubmission.
void RegisterDocumentWritingMethods(BoundMethods& methods, DocumentWritingDeps deps);

}  // namespace vusk::desktop
