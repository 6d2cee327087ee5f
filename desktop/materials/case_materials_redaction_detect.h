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
#include "desktop/materials/case_redaction_register.h"
#include "internal/base/json.h"

namespace vusk::desktop {

struct CaseRedactionFinding {
  std::string id, type, typeLabel, original, redacted, context;
  double confidence = 0;
  bool reviewRequired = false, defaultSelected = false;
  size_t Start = 0, End = 0;  // byte offsets in the text; never serialised
  // The name of the party it belongs to: for a person or company the full name behind a short
  // form the text defines or derives, for an identifier the party on whose line it stands
  // ("原告：林晓燕，电话…"); empty for none. Never serialised.
  std::string partyName;
  bool byDefault = false;  // the machine's choice, before hers (defaultSelected is the one in force)
};

json::Value caseRedactionFindingJSON(const CaseRedactionFinding& f);

struct caseRedactionDetection {
  std::vector<CaseRedactionFinding> findings;  // in text order
  bool truncated = false;                      // a cap was reached: apply must refuse
  std::map<std::string, int> ordinals;         // per type: the last pseudonym number used
};

// Adds what one more material holds to the case's register: its parties (with the short forms
// it defines) and the identifiers found beside them. A material's new parties continue the
// numbering; offered ones hold their numbers too, so ticking one later repeats no pseudonym.
void feedCaseRedactionRegister(CaseRedactionRegister& reg, const caseRedactionDetection& d);

// Her choice at an apply, kept for every later default: a party she ticked that was only
// offered, or unticked wherever it stood in the material; the same for identifiers.
void recordCaseRedactionChoices(CaseRedactionRegister& reg, const std::vector<CaseRedactionFinding>& findings,
                                const std::set<std::string>& selected);

// `reg`, when given, names the parties as the case does, finds every name of every party it
// holds here too (in whatever form the text writes it) and ticks what she chose.
caseRedactionDetection detectCaseRedactionsWithStatus(std::string_view text,
                                                      const CaseRedactionRegister* reg = nullptr);
// The text with exactly the selected findings replaced; nothing else changes.
std::string renderCaseRedaction(std::string_view text, const std::vector<CaseRedactionFinding>& findings,
                                const std::set<std::string>& selected);

std::string redactCaseEntity(std::string_view original, std::string_view type, int ordinal);
std::string caseRedactionContext(std::string_view text, size_t start, size_t end);
bool validCaseRedactionIP(std::string_view text);
std::string caseRedactionSHA256(std::string_view bytes);

}  // namespace vusk::desktop
