// AI case analyses: an evidence catalogue, a fact timeline or a table of legal elements made by
// the model from exactly the materials the case holds, and nothing else.
//
// Preparing freezes the case's parsed Markdown texts (or, with programmatic redaction on, the
// verified redacted copies) into one snapshot with a numbered source manifest (M001, M002 …)
// and a SHA-256 digest. The page wraps the snapshot into a request whose first line is a marker
// naming the mode and the digest; arming checks that request against a fresh snapshot, and the
// tab's submit checks it once more before sending it with every tool call denied. The pasted
// answer is validated against the current snapshot (the marker, the mode's table and sections,
// a located known source per row, full coverage) and, once valid, saved into the case domain
// store, whose record check re-projects the stored Markdown on every load.
//
//   CaseAnalysisServices services{.session = &session, .listMaterials = lister};
//   auto prepared = VUSK_TRY(PrepareCaseAnalysisMaterials(services, root));
//   auto verdict = VUSK_TRY(ValidateCaseAnalysisResult(services, {root, "timeline", markdown}));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/account/project_access.h"
#include "desktop/account/submission_guard.h"
#include "desktop/cases/case_domain.h"
#include "desktop/cases/case_root.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

class BoundMethods;
class TabRegistry;
struct CaseAppHooks;

struct CaseAnalysisMaterialSource {
  std::string id, name, sha256;
  int64_t bytes = 0;
  bool redacted = false;
};
// A material of the case the snapshot does not hold, and why, in her words.
struct CaseAnalysisLeftOut {
  std::string name, reason;
};
// One material she can choose for a snapshot past its limits: its text's size and, for a scan
// read page by page, its pages.
struct CaseAnalysisChoice {
  std::string name;
  int64_t bytes = 0, pages = 0;
};
// What would be frozen without a choice, against the limits, and what there is to choose from.
struct CaseAnalysisOverLimit {
  int64_t materials = 0, bytes = 0;
  std::vector<CaseAnalysisChoice> choices;
};
struct PreparedCaseAnalysisMaterials {
  std::string content;
  std::vector<CaseAnalysisMaterialSource> sources;
  int64_t fileCount = 0;
  std::string sha256;
  bool redactionEnabled = false;
  std::vector<CaseAnalysisLeftOut> leftOut;
  bool selected = false;                          // frozen as she chose, not every material
  std::optional<CaseAnalysisOverLimit> overLimit;  // set: nothing frozen, she is to choose
};
json::Value caseAnalysisSourceJSON(const CaseAnalysisMaterialSource& source);
json::Value preparedCaseAnalysisMaterialsJSON(const PreparedCaseAnalysisMaterials& prepared);

// The verified redacted copies of a case: one text per copy, the count the copies' service
// reports (the two must agree) and the digest of the bundle they make.
struct caseRedactedWritingMaterials {
  std::vector<std::string> texts;
  int64_t fileCount = 0;
  std::string sha256;
};

// What preparing, validating and saving reach outside the case folder.
struct CaseAnalysisServices {
  const AuthSession* session = nullptr;
  completedCaseMaterialsLister listMaterials;
  // Unset: a case with redaction on cannot be analysed (its copies cannot be verified).
  std::function<Result<caseRedactedWritingMaterials>(const std::string& root)> redactedMaterials;
};

inline constexpr size_t kMaxCaseAnalysisSources = 500;
inline constexpr int64_t kMaxCaseAnalysisFileBytes = 8 << 20;
inline constexpr int64_t kMaxCaseAnalysisTextBytes = 1 << 20;
inline constexpr size_t kMaxCaseAnalysisRequestChars = 1548576;
inline constexpr size_t kMaxCaseAnalysisResultChars = 500000;

// ---- materials and arming ----

// The case's programmatic redaction switch, read through its pinned folder (off when never set).
Result<bool> caseAnalysisRedactionEnabled(const std::string& root);

std::string safeCaseAnalysisSourceName(std::string_view name);
// `names` empty or as long as `texts`.
Result<PreparedCaseAnalysisMaterials> buildCaseAnalysisSnapshot(const std::vector<std::string>& texts,
                                                                 const std::vector<std::string>& names, bool redacted);
Result<PreparedCaseAnalysisMaterials> prepareCaseAnalysisMaterials(const CaseAnalysisServices& services,
                                                                   const ownedProjectAccess& access);
// The owned-project check of `root`, then the preparation.
Result<PreparedCaseAnalysisMaterials> PrepareCaseAnalysisMaterials(const CaseAnalysisServices& services,
                                                                   const std::string& root);
// As the two above, a snapshot past its limits being an error: what arming, the send and the
// check of an answer freeze.
Result<PreparedCaseAnalysisMaterials> frozenCaseAnalysisMaterials(const CaseAnalysisServices& services,
                                                                  const ownedProjectAccess& access);
Result<PreparedCaseAnalysisMaterials> FrozenCaseAnalysisMaterials(const CaseAnalysisServices& services,
                                                                  const std::string& root);

// ---- what a snapshot past its limits freezes (case_analysis_selection.cpp) ----

// A material to freeze whole (`from` 0) or pages `from`..`to` of it.
struct CaseAnalysisPick {
  std::string name;
  int64_t from = 0, to = 0;
};
// The case's choice; empty when she made none (every material is frozen).
Result<std::vector<CaseAnalysisPick>> readCaseAnalysisSelection(const pinnedCaseMaterialRoot& pinned);
// An empty choice clears it.
Status saveCaseAnalysisSelection(const pinnedCaseMaterialRoot& pinned, const std::vector<CaseAnalysisPick>& picks);
Status caseAnalysisSelectionFromJSON(const json::Value& v, std::vector<CaseAnalysisPick>& out);
json::Value caseAnalysisSelectionJSON(const std::vector<CaseAnalysisPick>& picks);
// The pages of a scan's text ("### 第 N 页" headings); 0 for a text without them.
int64_t caseAnalysisPageCount(std::string_view body);
// Pages `from`..`to` of it, headings included; empty when `from` is not one of them.
std::string_view caseAnalysisPages(std::string_view body, int64_t from, int64_t to);
// "卷宗.pdf（第 1–120 页）" for a part of a material.
std::string caseAnalysisPickedName(const CaseAnalysisPick& pick);

// "<!-- halvane-case-analysis mode=%s snapshot=%s -->".
std::string caseAnalysisMarkerLine(std::string_view mode, std::string_view digest);
struct caseAnalysisMarker {
  std::string mode, digest;
};
// The marker when the whole line (surrounding blanks removed) is one.
std::optional<caseAnalysisMarker> caseAnalysisMarkerOfLine(std::string_view line);
// Every marker line of a text, in order.
std::vector<caseAnalysisMarker> caseAnalysisMarkersIn(std::string_view text);

// What arming stores for the tab once every check of the request passed.
struct caseAnalysisArmedRequest {
  ownedProjectAccess access;
  bool redactionEnabled = false;
  std::string snapshotSHA256, promptSHA256;
  std::string content;  // the frozen materials the request carries
};
Result<caseAnalysisArmedRequest> checkCaseAnalysisRequest(const CaseAnalysisServices& services,
                                                          const std::string& root, bool redaction_enabled,
                                                          const std::string& snapshot_digest,
                                                          const std::string& request);
// The submit's last look at an armed request: fresh materials, the exact prompt, its marker.
// `content`, when given, gets the fresh materials.
Status checkCaseAnalysisSubmission(const CaseAnalysisServices& services, const std::string& root,
                                   bool redaction_enabled, const std::string& snapshot_digest,
                                   const std::string& prompt_digest, const std::string& text,
                                   std::string* content = nullptr);

// ---- result structure and validation ----

struct caseAnalysisTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};
struct caseAnalysisStructure {
  std::vector<caseAnalysisTable> tables;
  std::map<std::string, std::string> sections;
  std::string text;
};
// Any text parses (CommonMark with tables). Cells of a row are joined with a blank in `text`, so
// an identifier starting a cell keeps its word boundary.
caseAnalysisStructure parseCaseAnalysisStructure(std::string_view markdown);

struct caseAnalysisMode {
  std::string_view name, locationColumn;
  std::vector<std::string_view> columns, sections, locatedSections;
};
// Nullptr for anything but the three analysed modes.
const caseAnalysisMode* findCaseAnalysisMode(std::string_view mode);
// The first table whose header holds every required column of the mode; nullptr for none.
const caseAnalysisTable* selectCaseAnalysisMainTable(const caseAnalysisStructure& s, const caseAnalysisMode& mode);
// Every source identifier match, in order.
std::vector<std::string> caseAnalysisSourceIdsIn(std::string_view text);
bool caseAnalysisHasLocatedKnownSource(std::string_view text, const std::set<std::string>& known);

struct CaseAnalysisValidationRequest {
  std::string workspaceRoot, mode, markdown;
};
struct CaseAnalysisValidationResult {
  bool valid = false, snapshotMatched = false;
  int64_t sourceCount = 0, referencedCount = 0;
  std::vector<std::string> missingSourceIds, unknownSourceIds, missingFields, issues;
};
json::Value caseAnalysisValidationResultJSON(const CaseAnalysisValidationResult& result);
Result<CaseAnalysisValidationRequest> caseAnalysisValidationRequestFromJSON(const json::Value& v);

Result<CaseAnalysisValidationResult> ValidateCaseAnalysisResult(const CaseAnalysisServices& services,
                                                                const CaseAnalysisValidationRequest& request);

// ---- saving ----

struct caseDomainAnalysisProjection {
  json::Value columns, rows, sections, sourceIds;
};
Result<caseDomainAnalysisProjection> projectCaseDomainAnalysis(std::string_view mode, std::string_view markdown);
std::vector<std::string> appendUniqueCaseDomainSources(std::vector<std::string> list,
                                                       const std::vector<std::string>& candidates);
// The record check of the domain store's `analyses` table (every put and every load).
Status validateCaseDomainAnalysis(const std::string& key, std::string_view raw);

// The stored record.
Result<json::Value> SaveValidatedCaseAnalysisResult(const CaseAnalysisServices& services,
                                                    const CaseAnalysisValidationRequest& request);

// What the case analysis's bound methods use of the program: the signed-in session, the App's
// case hooks (the materials' listings), the tabs an armed request is bound to and the store of
// armed requests.
struct CaseAnalysisMethodDeps {
  const AuthSession& session;
  const CaseAppHooks& hooks;
  TabRegistry& tabs;
  SubmissionGuardStore& guards;
};
// PrepareCaseAnalysisMaterials, ArmCaseAnalysisSubmission, ValidateCaseAnalysisResult and
// SaveValidatedCaseAnalysisResult.
void RegisterCaseAnalysisMethods(BoundMethods& methods, CaseAnalysisMethodDeps deps);
// The submit's checks of an armed request: the case analysis's (other purposes are refused).
SubmissionGuardChecks CaseAnalysisSubmissionGuardChecks(const AuthSession& session, const CaseAppHooks& hooks);

}  // namespace vusk::desktop
