// Finding personal and identifying data in a parsed material's text and rendering the redacted
// copy once the lawyer has chosen findings. Pure computation over a string: the patterns are
// compiled once and shared by every thread.
//
//   caseRedactionDetection d = detectCaseRedactionsWithStatus(text);
//   std::string copy = renderCaseRedaction(text, d.findings, selectedIds);
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/cases/case_redaction_settings.h"  // caseRedactionTypeLabel
#include "internal/base/json.h"

namespace vusk::desktop {

struct CaseRedactionFinding {
  std::string id, type, typeLabel, original, redacted, context;
  double confidence = 0;
  bool reviewRequired = false, defaultSelected = false;
  size_t Start = 0, End = 0;  // byte offsets in the text; never serialised
};

json::Value caseRedactionFindingJSON(const CaseRedactionFinding& f);

struct caseRedactionDetection {
  std::vector<CaseRedactionFinding> findings;  // in text order
  bool truncated = false;                      // a cap was reached: apply must refuse
};

caseRedactionDetection detectCaseRedactionsWithStatus(std::string_view text);
// The text with exactly the selected findings replaced; nothing else changes.
std::string renderCaseRedaction(std::string_view text, const std::vector<CaseRedactionFinding>& findings,
                                const std::set<std::string>& selected);

std::string redactCaseEntity(std::string_view original, std::string_view type, int ordinal);
std::string caseRedactionContext(std::string_view text, size_t start, size_t end);
bool validCaseRedactionIP(std::string_view text);
std::string caseRedactionSHA256(std::string_view bytes);

}  // namespace vusk::desktop
