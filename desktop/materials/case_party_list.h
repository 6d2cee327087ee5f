// The case's 当事人 as 概况 lists them: each party once with every role its materials give it,
// put together from what each material names. A name one character longer or shorter than a
// party's that more materials name ("王美玲当", "王美" beside 王美玲) is that party; a name one
// character off another's ("周明华" beside 周丽华) or read only from one scan is shown 需复核
// until she confirms it (the confirmation goes into the case's register, so redaction knows
// the variant too). Agents, witnesses and the people acting for a party (the firm's own lawyer
// among them) are shown apart from the parties.
//
//   std::vector<casePartyRow> rows = listCaseParties(mentions, &reg);
#pragma once

#include <string>
#include <vector>

#include "desktop/account/auth_session.h"
#include "desktop/materials/case_redaction_register.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

// One material's naming of one party: the name, its roles ("被告、保证人"), the material, and
// whether the material's text was read from a scan.
struct casePartyMention {
  std::string name, roles, documentId;
  bool scanned = false;
};

inline constexpr std::string_view kCasePartyGroupParty = "party";      // 当事人
inline constexpr std::string_view kCasePartyGroupAgent = "agent";      // 代理人、辩护人
inline constexpr std::string_view kCasePartyGroupWitness = "witness";  // 证人
inline constexpr std::string_view kCasePartyGroupOther = "other";      // 法定代表人、负责人

struct casePartyRow {
  std::string name;
  std::vector<std::string> roles;
  std::string group;
  bool review = false;
  std::string similarTo;  // the party it may be the same as
  std::vector<std::string> variants;  // the other names it was found under
};

// `reg` (may be null): the variants she confirmed already belong to their parties.
std::vector<casePartyRow> listCaseParties(const std::vector<casePartyMention>& mentions,
                                          const CaseRedactionRegister* reg);
json::Value casePartyRowsJSON(const std::vector<casePartyRow>& rows);

// The bound methods' work: the list of the case's healthy materials, and her confirmation that
// `name` is `same_as` (which answers the list anew).
Result<json::Value> listCasePartiesOf(const AuthSession& session, std::string_view workspace_root);
Result<json::Value> confirmCasePartyName(const AuthSession& session, std::string_view workspace_root,
                                         std::string_view name, std::string_view same_as);

}  // namespace vusk::desktop
