// Finding personal and identifying data in a parsed material's text and rendering the redacted
// copy once the lawyer has chosen findings. Pure computation over a string: the patterns are
// compiled once and shared by every thread.
//
//   caseRedactionDetection d = detectCaseRedactionsWithStatus(text);
//   std::string copy = renderCaseRedaction(text, d.findings, selectedIds);
#pragma once

#include <cstddef>
#include <map>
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
  std::map<std::string, int> ordinals;         // per type: the last pseudonym number used
};

// One case's pseudonyms: a labelled party is the same 当事人X (or X公司) in every material of the
// case. Built over the case's materials in their order; a material's own new finds continue
// the numbering.
struct CaseRedactionPseudonyms {
  std::map<std::pair<std::string, std::string>, std::string> byKey;  // (type, original) → pseudonym
  std::map<std::string, int> counts;                                  // per type: ordinals used
  std::vector<std::string> labelledNames;                             // persons labelled anywhere
  std::vector<std::pair<std::string, std::string>> ticked;            // (type, original) ticked by default
};
// Adds the findings of one more material (ticked persons and companies) to the table.
void addCaseRedactionPseudonyms(CaseRedactionPseudonyms& table, const caseRedactionDetection& d);

// `table`, when given, names the parties as the case does and finds its labelled names here too.
caseRedactionDetection detectCaseRedactionsWithStatus(std::string_view text,
                                                      const CaseRedactionPseudonyms* table = nullptr);
// The text with exactly the selected findings replaced; nothing else changes.
std::string renderCaseRedaction(std::string_view text, const std::vector<CaseRedactionFinding>& findings,
                                const std::set<std::string>& selected);

std::string redactCaseEntity(std::string_view original, std::string_view type, int ordinal);
std::string caseRedactionContext(std::string_view text, size_t start, size_t end);
bool validCaseRedactionIP(std::string_view text);
std::string caseRedactionSHA256(std::string_view bytes);

}  // namespace vusk::desktop
