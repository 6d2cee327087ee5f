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
// (private, replaced atomically, read strictly with a cap, internal/caseregister); a case that
// only has the older pseudonym table is read from that table, so its copies keep their
// pseudonyms. The conversations the desktop does not start read the stored register alone, so
// it is kept as the desktop reads it (keepCaseRegisterCurrent).
//
//   CaseRedactionRegister reg = VUSK_TRY(readCaseRedactionRegisterPinned(pinned));
//   feedCaseNameParties(reg, case_name);
//   for (...) feedCaseRedactionRegister(reg, detectCaseRedactionsWithStatus(text, &reg));
//   std::vector<outbound::Term> terms = caseRedactionRegisterTerms(reg, settings.redactCaseNumbers);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/cases/case_root.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/caseregister/forms_of_address.h"
#include "internal/caseregister/register.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/outbound/outbound.h"

namespace vusk::desktop {

// The register's data, its stored form and the guard's words are the engine's (one reader for
// the desktop and the terminal program); the desktop fills it from its materials.
using caseregister::kCaseRedactionRegisterFile;
using caseregister::kMaxCaseRedactionRegisterBytes;
using caseregister::kMaxCaseRegisterIdentifiers;
using caseregister::kMaxCaseRegisterNames;
using caseregister::kMaxCaseRegisterParties;
using caseregister::kNameCaseName;
using caseregister::kNameConfirmed;
using caseregister::kNameDefined;
using caseregister::kNameFound;
using caseregister::kNameTyped;
using CaseRegisterName = caseregister::Name;
using CaseRegisterParty = caseregister::Party;
using CaseRegisterIdentifier = caseregister::Identifier;
using CaseRedactionRegister = caseregister::Register;

// The older table of a case's pseudonyms, read only where no register is kept yet.
inline constexpr std::string_view kCaseRedactionPseudonymsFile = "案件材料/.redaction-pseudonyms.json";

inline std::string caseRegisterName(std::string_view text) { return caseregister::KeptName(text); }
inline std::vector<std::string> caseRegisterDerivedNames(std::string_view type, std::string_view full_name) {
  return caseregister::DerivedNames(type, full_name);
}
inline size_t caseRegisterTrailingPlace(std::string_view text) { return caseregister::TrailingPlace(text); }
inline std::vector<std::string> caseRegisterPartyForms(const CaseRegisterParty& party) {
  return caseregister::PartyForms(party);
}
// Forms of address built on a person's name (林姐, 周总, 小林): caseregister::FormsOfAddress.
inline std::vector<outbound::Term> caseRegisterFormsOfAddress(const CaseRedactionRegister& reg) {
  return caseregister::FormsOfAddress(reg);
}
inline std::vector<outbound::Term> caseRedactionRegisterTerms(const CaseRedactionRegister& reg, bool redact_case_numbers) {
  return caseregister::Terms(reg, redact_case_numbers);
}
inline json::Value caseRedactionRegisterJSON(const CaseRedactionRegister& reg) { return caseregister::RegisterJSON(reg); }
inline Result<CaseRedactionRegister> caseRedactionRegisterFromJSON(const json::Value& v) {
  return caseregister::RegisterFromJSON(v);
}

// The parties the case's own name names ("甲诉乙、丙…纠纷", "甲与乙…", "（2024）沪0101民初123号
// 王建华买卖合同纠纷") as labelled parties of the register, and its case numbers as identifiers
// (not ticked by default).
void feedCaseNameParties(CaseRedactionRegister& reg, std::string_view case_name);

// An address that reaches a person or a door: with a number, a street or a building (the
// engine's rule, caseregister::AddressReachesADoor, which the guard's words obey).
inline bool caseRegisterAddressReachesADoor(std::string_view address) { return caseregister::AddressReachesADoor(address); }

// The register as stored (or as the older table held it); an empty one when neither exists.
// kCaseRedactionRegisterUnreadable when a stored file cannot be read or is damaged.
inline constexpr std::string_view kCaseRedactionRegisterUnreadable =
    "本案的脱敏登记已损坏或无法读取，请在“程序化脱敏”中重建脱敏登记";
Result<CaseRedactionRegister> readCaseRedactionRegisterPinned(const pinnedCaseMaterialRoot& pinned);
// Replaces the stored register; callers hold caseRedactionApplyMu() and, from the read their
// change starts from, the register's lock.
Status saveCaseRedactionRegisterPinned(const pinnedCaseMaterialRoot& pinned, const CaseRedactionRegister& reg);
// The register's lock across processes (another program on the same case folder): an exclusive
// lock on "案件材料/.redaction-register.lock", waited for 3 s at most; released as the
// descriptor closes. Callers take it after caseRedactionApplyMu(), never before.
inline constexpr std::string_view kCaseRedactionRegisterBusy = "另一个程序窗口正在更新本案的脱敏登记，请稍后重试";
inline constexpr std::string_view kCaseRedactionRegisterLockUnsafe =
    "本案脱敏登记的锁文件不是普通文件，无法安全更新脱敏登记";
Result<fileutil::UniqueFd> lockCaseRedactionRegisterPinned(const pinnedCaseMaterialRoot& pinned);

// Stores the register as the desktop reads the redacted case at `root` now (the stored one with
// the case's name and every parsed material fed in, scanCaseRedactionMaterialsPinned) where it
// says more than the stored one: the terminal program's conversations, which read no
// materials, then hold the same words as the desktop's. A stored register that does not read is
// left as it is.
Status keepCaseRegisterCurrent(const std::string& root);

// The parties a copy shows, as [{"id","pseudonym"}] in id order, from the names of the parties
// whose findings it replaced: what its report keeps, so that a copy whose pseudonyms the
// register no longer gives (a party that joined another, a pseudonym edited by hand, a copy made
// before the register) is known to be out of date.
json::Value caseRegisterPartiesShown(const CaseRedactionRegister& reg, const std::vector<std::string>& party_names);
// Whether every party of such a list is still the register's under the pseudonym it shows; false
// for anything that is no such list (a report written before the register).
bool caseRegisterStillShows(const CaseRedactionRegister& reg, const json::Value& parties);

}  // namespace vusk::desktop
