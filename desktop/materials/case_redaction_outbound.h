// What a case whose redaction is on lets out, as one guard for every way out: its words (every
// name of every party its register holds as chosen, with their pseudonyms, and every identifier
// chosen) for the engine's outside tools and the model's requests, and the check of a law
// lookup on the research page and in the red team. The register (case_redaction_register.h)
// is the only source: nothing here decides again what a party is.
//
//   caseOutboundTerms t = VUSK_TRY(readCaseOutboundTerms(root));
//   if (t.redacted) VUSK_TRY(checkCaseOutboundQuery(query, t));
//   profile["outboundGuard"] = caseOutboundGuardJSON(t);
//   json::Value told = caseRedactionLeftInClearJSON(bundle, root);  // "以下识别项未脱敏…"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/cases/case_left_in_clear_choice.h"
#include "desktop/cases/case_root.h"
#include "desktop/materials/case_materials_redaction_detect.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/outbound/outbound.h"

namespace vusk::desktop {

// At most this many words go into a profile: far more than a case has parties.
inline constexpr size_t kMaxCaseOutboundTerms = 2000;

struct caseOutboundTerms {
  bool redacted = false;
  std::vector<outbound::Term> terms;
  CaseRedactionRegister reg;  // what the terms were made from
  // The stored register could not be read: `reg` is what the case's name and materials give,
  // every person in it held.
  bool registerDamaged = false;
};

// The words of the case at `root`: none when its redaction is off. Errors when the switch or
// the materials cannot be read; a caller then keeps the case guarded. A damaged register gives
// the words the case's name and materials give without it (registerDamaged).
Result<caseOutboundTerms> readCaseOutboundTermsPinned(const pinnedCaseMaterialRoot& pinned);
Result<caseOutboundTerms> readCaseOutboundTerms(const std::string& root);

// Changes whenever the words may have: the switch or its revision, the parsed materials, the
// register, the case's name. "off" while redaction is off.
Result<std::string> caseOutboundTermsKey(const std::string& root);

// What a redacted bundle still holds in clear and the guard does not cover either, each as
// "案号 （2022）京0105民初6789号", in the order the bundle holds them: a party or identifier of
// the register left unticked (an institution, a person only offered, a case number), and any
// finding of the bundle's own the guard would let through.
std::vector<std::string> caseRedactionLeftInClear(std::string_view bundle, const caseOutboundTerms& t);
inline constexpr std::string_view kLeftInClearLead = "以下识别项未脱敏，将发送给模型：";
// {"leftInClear": [items], "leftInClearNotice": the lead and the items} of a redacted bundle of
// the case at `root`, as every panel that sends one shows it; no notice when nothing stays.
// Without the case's words (a listing entry that is no material) it errs on naming more.
json::Value caseRedactionLeftInClearJSON(std::string_view bundle, const std::string& root);
// That notice of `bundle` as it is at each call ("" when nothing stays in clear): what the
// lawyer's answer is settled and checked against (case_left_in_clear_choice.h).
caseLeftInClearNotice caseRedactionLeftInClearNotice(std::string bundle, std::string root);

// {"terms":[{"text","replacement"}]}: what a tab's engine installs as its guard.
json::Value caseOutboundGuardJSON(const caseOutboundTerms& t);

// A law lookup's query: refused for a word of the case, an identifying number, or a name the
// detectors find beside a party word. The text is outbound::kRefusedText.
Status checkCaseOutboundQuery(std::string_view query, const caseOutboundTerms& t);

}  // namespace vusk::desktop
