// What of a redacted bundle the opponent model reads in clear, as every red-team step names it:
// the prepared materials, the disclosure, the settling of her answer at the start and the job's
// last look before anything goes. Every finding the redaction's detection gives in the bundle's
// text that the case's guard does not cover at the send, companies and institutions included:
// she is never told a partial list as if it were whole. This is the red team's one call for the
// list; the notice and her answer are the case's own (kLeftInClearLead, case_left_in_clear_choice.h).
//
//   manifest.update(RedTeamLeftInClearJSON(bundle, root));       // {"leftInClear", "leftInClearNotice"}
//   VUSK_TRY(checkCaseLeftInClearStill(accepted, RedTeamLeftInClearNotice(bundle, root)));
#pragma once

#include <string>
#include <vector>

#include "desktop/cases/case_left_in_clear_choice.h"
#include "internal/base/json.h"
#include "internal/redteam/domain.h"

namespace vusk::desktop {

// At most this many findings are named one by one; the rest are counted.
inline constexpr size_t kMaxRedTeamLeftInClearNamed = 100;

// {"leftInClear": [items], "leftInClearNotice": the lead and the items} of a redacted bundle of
// the case at `root`; no notice when nothing stays in clear.
json::Value RedTeamLeftInClearJSON(const redteam::FrozenMaterialBundle& bundle, const std::string& root);
// That notice as it is at each call ("" when nothing stays in clear).
caseLeftInClearNotice RedTeamLeftInClearNotice(const redteam::FrozenMaterialBundle& bundle, const std::string& root);

}  // namespace vusk::desktop
