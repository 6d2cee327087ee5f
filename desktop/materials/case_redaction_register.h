// The register of a case's parties: the one answer to "who is a party of this case and how is it
// written". Each party (a person or an organisation) has every name it goes by — the full name,
// the short form a document defines ("（以下简称恒远公司）", "下称…"), the forms derived from a
// company's name that people type (恒远建材, 恒远公司), the case name's forms, the forms the
// lawyer adds or confirms (an OCR variant) — and one pseudonym, stable as materials are added.
// Each identifier found (identity number, phone, 统一社会信用代码, account, address, plate …)
// is kept with the party it was found with. Her own ticks and unticks are recorded here, so a
// later apply-all never silently unticks what she chose.
//
// Detection feeds it (a material's findings, the case's name); the copies, the wire rewriter,
// the outbound guard and the "以下识别项未脱敏" notice all read it. Nothing else decides what
// a party is. It is kept in "案件材料/.redaction-register.json" beside the redaction settings
// (private, replaced atomically, read strictly with a cap); a case that only has the older
// pseudonym table is read from that table, so its copies keep their pseudonyms.
//
//   CaseRedactionRegister reg = VUSK_TRY(readCaseRedactionRegisterPinned(pinned));
//   feedCaseNameParties(reg, case_name);
//   for (...) feedCaseRedactionRegister(reg, detectCaseRedactionsWithStatus(text, &reg));
//   std::vector<outbound::Term> terms = caseRedactionRegisterTerms(reg, settings.redactCaseNumbers);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/cases/case_root.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/outbound/outbound.h"

namespace vusk::desktop {

inline constexpr std::string_view kCaseRedactionRegisterFile = "案件材料/.redaction-register.json";
// The older table of a case's pseudonyms, read only where no register is kept yet.
inline constexpr std::string_view kCaseRedactionPseudonymsFile = "案件材料/.redaction-pseudonyms.json";
inline constexpr int64_t kMaxCaseRedactionRegisterBytes = 8 << 20;
// Far more than a case has; past them a party or identifier is still guarded by the patterns.
inline constexpr size_t kMaxCaseRegisterParties = 2000;
inline constexpr size_t kMaxCaseRegisterNames = 64;  // per party
inline constexpr size_t kMaxCaseRegisterIdentifiers = 20000;

// Where a name of a party comes from.
inline constexpr std::string_view kNameFound = "document";     // found in a material
inline constexpr std::string_view kNameDefined = "defined";    // a material's "（以下简称…）"
inline constexpr std::string_view kNameCaseName = "case_name";  // the case's own name
inline constexpr std::string_view kNameTyped = "typed";         // a form the lawyer added
inline constexpr std::string_view kNameConfirmed = "confirmed";  // a variant she confirmed as this party

struct CaseRegisterName {
  std::string text;
  std::string source;
};

struct CaseRegisterParty {
  std::string id;         // "p1", "p2" …; one a merge gave up may come back, its pseudonym never
  std::string type;       // "person_name" or "company_name"
  std::string pseudonym;  // 当事人甲, A公司 …
  std::vector<CaseRegisterName> names;  // the first is the name the party is known by
  bool labelled = false;                // it stands labelled as a party somewhere: ticked by default
  std::optional<bool> chosen;           // her tick (true) or untick (false), over the default
  bool selected() const { return chosen.value_or(labelled); }
};

struct CaseRegisterIdentifier {
  std::string type;         // a redaction type: id_number, phone_number, credit_code, address …
  std::string value;        // as first found
  std::string replacement;  // its mask in the copies
  std::string party;        // the id of the party it was found with; empty for none
  bool byDefault = true;    // ticked by default (a case number is not)
  std::optional<bool> chosen;
  bool selected() const { return chosen.value_or(byDefault); }
};

struct CaseRedactionRegister {
  std::vector<CaseRegisterParty> parties;
  std::vector<CaseRegisterIdentifier> identifiers;
  std::map<std::string, int> counts;  // per type: the last pseudonym number given

  // The party one of whose names (or derived forms) reads as `name` once folded; none.
  const CaseRegisterParty* partyNamed(std::string_view name) const;
  CaseRegisterParty* partyNamed(std::string_view name);
  const CaseRegisterParty* party(std::string_view id) const;
  CaseRegisterParty* party(std::string_view id);
  const CaseRegisterIdentifier* identifier(std::string_view type, std::string_view value) const;
  CaseRegisterIdentifier* identifier(std::string_view type, std::string_view value);

  // A new party with the next pseudonym of its type (or `pseudonym` when given); its id.
  CaseRegisterParty& addParty(std::string_view type, std::string_view name, std::string_view source,
                              std::string_view pseudonym = {});
  // `name` as one more name of `party` (nothing when it already is one or the list is full).
  void addName(CaseRegisterParty& party, std::string_view name, std::string_view source);

 private:
  // Folded name → the party's place, names before derived forms: built on a lookup after the
  // parties or their names changed in number (every change the register's users make).
  struct nameIndex {
    size_t parties = 0, names = 0, identifiers = 0;
    std::unordered_map<std::string, size_t> byName;
    std::unordered_map<std::string, size_t> byIdentifier;  // type, a line feed, the folded value
  };
  const nameIndex& Index() const;
  mutable std::shared_ptr<const nameIndex> index_;
};

// A name as the register keeps it: without the spaces and line breaks a material wrapped into it.
std::string caseRegisterName(std::string_view text);

// The forms people write a company's name in besides its full name: without its legal form
// (杭州恒远建材), without its place (恒远建材), its trade name with 公司 (恒远公司). None for
// a person, or a name too short to have them.
std::vector<std::string> caseRegisterDerivedNames(std::string_view type, std::string_view full_name);

// Where the places (浙江, 杭州市 …) that end `text` begin: a company's name a line break cut
// after its place. `text.size()` when it ends in none.
size_t caseRegisterTrailingPlace(std::string_view text);

// Every name of the party, its derived forms included, each once.
std::vector<std::string> caseRegisterPartyForms(const CaseRegisterParty& party);

// The parties the case's own name names ("甲诉乙、丙…纠纷", "甲与乙…", "（2024）沪0101民初123号
// 王建华买卖合同纠纷") as labelled parties of the register, and its case numbers as identifiers
// (not ticked by default).
void feedCaseNameParties(CaseRedactionRegister& reg, std::string_view case_name);

// An address that reaches a person or a door: with a number, a street or a building. "上海市闵行区"
// alone (a judgment gives a party's district only) names the court's district as well, and is
// no word of the guard: every "上海市闵行区人民法院" would reach the model as "上海……人民法院".
bool caseRegisterAddressReachesADoor(std::string_view address);

// The words the guard holds for the case: every name of every selected party with its
// pseudonym, every selected identifier with its mask (case numbers too when `redact_case_numbers`).
std::vector<outbound::Term> caseRedactionRegisterTerms(const CaseRedactionRegister& reg, bool redact_case_numbers);

// The register as stored (or as the older table held it); an empty one when neither exists.
// kCaseRedactionRegisterUnreadable when a stored file cannot be read or is damaged.
inline constexpr std::string_view kCaseRedactionRegisterUnreadable =
    "本案的脱敏登记已损坏或无法读取，请在“程序化脱敏”中重建脱敏登记";
Result<CaseRedactionRegister> readCaseRedactionRegisterPinned(const pinnedCaseMaterialRoot& pinned);
// Replaces the stored register; callers hold caseRedactionApplyMu().
Status saveCaseRedactionRegisterPinned(const pinnedCaseMaterialRoot& pinned, const CaseRedactionRegister& reg);

// The parties a copy shows, as [{"id","pseudonym"}] in id order, from the names of the parties
// whose findings it replaced: what its report keeps, so that a copy whose pseudonyms the
// register no longer gives (a party that joined another, a pseudonym edited by hand, a copy made
// before the register) is known to be out of date.
json::Value caseRegisterPartiesShown(const CaseRedactionRegister& reg, const std::vector<std::string>& party_names);
// Whether every party of such a list is still the register's under the pseudonym it shows; false
// for anything that is no such list (a report written before the register).
bool caseRegisterStillShows(const CaseRedactionRegister& reg, const json::Value& parties);

json::Value caseRedactionRegisterJSON(const CaseRedactionRegister& reg);
Result<CaseRedactionRegister> caseRedactionRegisterFromJSON(const json::Value& v);

}  // namespace vusk::desktop
