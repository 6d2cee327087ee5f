// What a case whose redaction is on lets out, as one guard for every way out: its words (the
// labelled parties and their pseudonyms, the parties its own name names, every identifying
// finding its materials hold by default) for the engine's outside tools and the model's
// requests, and the check of a law lookup on the research page and in the red team.
//
//   caseOutboundTerms t = VUSK_TRY(readCaseOutboundTerms(root));
//   if (t.redacted) VUSK_TRY(checkCaseOutboundQuery(query, t));
//   profile["outboundGuard"] = caseOutboundGuardJSON(t);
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
};

// The parties the case's own name names ("张三诉北京某某科技有限公司买卖合同纠纷"), each with
// the pseudonym `table` gives it (a new one after the table's).
std::vector<outbound::Term> caseNameOutboundTerms(std::string_view case_name, const CaseRedactionPseudonyms& table);

// The words of the case at `root`: none when its redaction is off. Errors when the switch or
// the materials cannot be read; a caller then keeps the case guarded.
Result<caseOutboundTerms> readCaseOutboundTermsPinned(const pinnedCaseMaterialRoot& pinned, std::string_view case_name);
Result<caseOutboundTerms> readCaseOutboundTerms(const std::string& root);

// Changes whenever the words may have: the switch or its revision, the parsed materials, the
// case's name. "off" while redaction is off.
Result<std::string> caseOutboundTermsKey(const std::string& root);

// What a redacted bundle still holds in clear and the guard does not cover either (a case
// number the default leaves, a name the lawyer unticked), each as "案号 （2022）京0105民初6789号".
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
