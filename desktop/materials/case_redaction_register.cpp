#include "desktop/materials/case_redaction_register.h"

#include <algorithm>

#include "desktop/materials/case_materials_redaction_detect.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/outbound/fold.h"

namespace vusk::desktop {
namespace {

constexpr size_t kMaxRegisterText = 400;  // bytes of one name or identifier

bool PartyType(std::string_view type) { return type == "person_name" || type == "company_name"; }

std::string Kept(std::string_view text) { return caseRegisterName(text); }

}  // namespace

// ---- the case's own name ----

void feedCaseNameParties(CaseRedactionRegister& reg, std::string_view case_name) {
  std::string name(TrimSpace(case_name));
  // Its case numbers first: they are no party, and out of the way of the names.
  for (const CaseRedactionFinding& f : detectCaseRedactionsWithStatus(name).findings) {
    if (f.type != "case_number") continue;
    if (reg.identifier(f.type, f.original) == nullptr && reg.identifiers.size() < kMaxCaseRegisterIdentifiers) {
      reg.identifiers.push_back({.type = f.type, .value = f.original, .replacement = f.redacted, .byDefault = false});
    }
  }
  for (const CaseRegisterIdentifier& i : reg.identifiers) {
    if (i.type != "case_number") continue;
    for (size_t at; (at = name.find(i.value)) != std::string::npos;) name.replace(at, i.value.size(), "，");
  }
  // Each side of "诉" and "与" and each name of a list ("、") read as a labelled party.
  std::string lines;
  for (std::string_view cut : {"诉", "与", "、", "，", ",", " ", "　", "（", "）", "(", ")"}) {
    for (size_t at; (at = name.find(cut)) != std::string::npos;) name.replace(at, cut.size(), "\n");
  }
  for (size_t pos = 0; pos <= name.size();) {
    size_t end = name.find('\n', pos);
    if (end == std::string::npos) end = name.size();
    const std::string_view part = TrimSpace(std::string_view(name).substr(pos, end - pos));
    if (!part.empty()) lines += "原告：" + std::string(part) + "\n";
    pos = end + 1;
  }
  const caseRedactionDetection d = detectCaseRedactionsWithStatus(lines, &reg);
  for (const CaseRedactionFinding& f : d.findings) {
    if (!PartyType(f.type) || !f.byDefault) continue;
    CaseRegisterParty* p = reg.partyNamed(f.original);
    if (p == nullptr) {
      if (reg.parties.size() >= kMaxCaseRegisterParties) break;
      p = &reg.addParty(f.type, f.original, kNameCaseName, f.redacted);
    }
    p->labelled = true;
  }
  for (const auto& [type, n] : d.ordinals) reg.counts[type] = std::max(reg.counts[type], n);
}

// ---- feeding from the findings of a material ----

void feedCaseRedactionRegister(CaseRedactionRegister& reg, const caseRedactionDetection& d) {
  for (const CaseRedactionFinding& f : d.findings) {
    if (PartyType(f.type)) {
      const std::string owner = f.partyName.empty() ? f.original : f.partyName;
      CaseRegisterParty* p = reg.partyNamed(owner);
      if (p == nullptr) {
        // A party first met by its short form ("恒远公司") and now by its full name: one party,
        // known from now on by the full name.
        for (const std::string& form : caseRegisterDerivedNames(f.type, owner)) {
          CaseRegisterParty* q = reg.partyNamed(form);
          if (q != nullptr && q->type == f.type) {
            const size_t had = q->names.size();
            reg.addName(*q, owner, kNameFound);
            if (q->names.size() > had) std::rotate(q->names.begin(), q->names.end() - 1, q->names.end());
            p = q;
            break;
          }
        }
      }
      if (p == nullptr) {
        if (reg.parties.size() >= kMaxCaseRegisterParties || Kept(owner).size() > kMaxRegisterText) continue;
        p = &reg.addParty(f.type, owner, kNameFound, f.redacted);
      }
      // A short form the text defines for the party, when it is no form the party has anyway.
      if (reg.partyNamed(f.original) != p) reg.addName(*p, f.original, kNameDefined);
      p->labelled = p->labelled || f.byDefault;
      continue;
    }
    const std::string value = Kept(f.original);
    if (value.empty() || value.size() > kMaxRegisterText || reg.identifier(f.type, value) != nullptr ||
        reg.identifiers.size() >= kMaxCaseRegisterIdentifiers) {
      continue;
    }
    CaseRegisterIdentifier id;
    id.type = f.type;
    id.value = value;
    id.replacement = f.redacted;
    id.byDefault = f.byDefault;
    if (const CaseRegisterParty* p = f.partyName.empty() ? nullptr : reg.partyNamed(f.partyName)) id.party = p->id;
    reg.identifiers.push_back(std::move(id));
  }
  // Offered findings hold their numbers too: ticking one later never repeats a pseudonym.
  for (const auto& [type, n] : d.ordinals) reg.counts[type] = std::max(reg.counts[type], n);
}

void recordCaseRedactionChoices(CaseRedactionRegister& reg, const std::vector<CaseRedactionFinding>& findings,
                                const std::set<std::string>& selected) {
  // Per party and per identifier: ticked anywhere in the material counts as ticked.
  std::map<std::string, bool> parties, identifiers;
  for (const CaseRedactionFinding& f : findings) {
    const bool on = selected.count(f.id) > 0;
    if (PartyType(f.type)) {
      const CaseRegisterParty* p = reg.partyNamed(f.partyName.empty() ? f.original : f.partyName);
      if (p != nullptr) parties[p->id] |= on;
    } else {
      identifiers[f.type + "\n" + Kept(f.original)] |= on;
    }
  }
  for (const auto& [id, on] : parties) {
    CaseRegisterParty* p = reg.party(id);
    p->chosen = on == p->labelled ? std::nullopt : std::optional<bool>(on);
  }
  for (const auto& [key, on] : identifiers) {
    const size_t cut = key.find('\n');
    CaseRegisterIdentifier* i = reg.identifier(key.substr(0, cut), key.substr(cut + 1));
    if (i != nullptr) i->chosen = on == i->byDefault ? std::nullopt : std::optional<bool>(on);
  }
}

}  // namespace vusk::desktop
