#include "desktop/materials/case_redaction_outbound.h"

#include <algorithm>
#include <set>

#include "desktop/cases/case_profile.h"
#include "desktop/cases/case_redaction_settings.h"
#include "desktop/materials/case_materials_redaction.h"
#include "desktop/materials/case_redaction_known_names.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// A registered case, or (for a tab whose folder the registry does not list) the folder itself:
// its own switch says whether it is guarded.
Result<pinnedCaseMaterialRoot> PinCase(const std::string& root) {
  auto registered = openValidatedCaseMaterialRoot(root);
  if (registered.ok()) return registered;
  return pinCaseMaterialRoot(root);
}

// The types that name or reach a person.
const std::set<std::string_view> kIdentifying = {"person_name",  "id_number",   "phone_number", "email",
                                                 "bank_account", "wechat_id",   "alipay_id",    "license_plate",
                                                 "company_name", "address",     "ip_address",   "credit_code",
                                                 "qq_number"};

// More items than a notice can show are counted, never dropped silently.
constexpr size_t kMaxLeftInClearItems = 30;

}  // namespace

Result<caseOutboundTerms> readCaseOutboundTermsPinned(const pinnedCaseMaterialRoot& pinned) {
  caseOutboundTerms out;
  const CaseRedactionSettings settings = VUSK_TRY(readCaseRedactionSettingsPinnedWithPresence(pinned)).settings;
  out.redacted = settings.enabled;
  if (!out.redacted) return out;
  if (auto stored = readCaseRedactionRegisterPinned(pinned); stored.ok()) {
    caseRedactionCaseScan scan = VUSK_TRY(scanCaseRedactionMaterialsOverPinned(pinned, *stored));
    out.reg = std::move(scan.reg);
  } else {
    // A register damaged (a hand edit, a disk's fault) loses her choices, not the case's
    // parties: the case's name and materials give them again, and every person they name is
    // held, the offered ones too, since her ticks among them are unknown.
    caseRedactionCaseScan scan = VUSK_TRY(scanCaseRedactionMaterialsOverPinned(pinned, CaseRedactionRegister{}));
    out.reg = std::move(scan.reg);
    for (CaseRegisterParty& p : out.reg.parties) {
      if (p.type == "person_name") p.chosen = true;
    }
    out.registerDamaged = true;
  }
  out.terms = caseRedactionRegisterTerms(out.reg, settings.redactCaseNumbers);
  if (out.terms.size() > kMaxCaseOutboundTerms) out.terms.resize(kMaxCaseOutboundTerms);
  return out;
}

Result<caseOutboundTerms> readCaseOutboundTerms(const std::string& root) {
  pinnedCaseMaterialRoot pinned = VUSK_TRY(PinCase(root));
  return readCaseOutboundTermsPinned(pinned);
}

Result<std::string> caseOutboundTermsKey(const std::string& root) {
  pinnedCaseMaterialRoot pinned = VUSK_TRY(PinCase(root));
  const CaseRedactionSettings settings = VUSK_TRY(readCaseRedactionSettingsPinnedWithPresence(pinned)).settings;
  if (!settings.enabled) return std::string("off");
  const std::string listed = VUSK_TRY(json::Write(VUSK_TRY(listCaseRedactionDocumentsPinned(pinned))));
  // A damaged register keys as its fault: the words made without it change with the materials.
  auto reg = readCaseRedactionRegisterPinned(pinned);
  const std::string stored = reg.ok() ? VUSK_TRY(json::Write(caseRedactionRegisterJSON(*reg))) : "damaged " + reg.error().Text();
  std::string names;
  for (const std::string& n : caseRedactionCaseNames(root)) names += n + "\n";
  return caseRedactionSHA256(std::to_string(settings.revision) + (settings.redactCaseNumbers ? "+" : "-") + "\n" +
                             names + listed + "\n" + stored);
}

std::vector<std::string> caseRedactionLeftInClear(std::string_view bundle, const caseOutboundTerms& t) {
  const outbound::Guard guard(t.terms);
  std::vector<std::pair<size_t, std::string>> found;  // where it first stands, the item
  auto add = [&](size_t at, std::string_view label, std::string_view text) {
    std::string item = std::string(label) + " " + std::string(text);
    for (auto& [pos, existing] : found) {
      if (existing == item) {
        pos = std::min(pos, at);
        return;
      }
    }
    found.emplace_back(at, std::move(item));
  };
  // The register's parties and identifiers left unticked, wherever the bundle names them.
  std::vector<caseRedactionKnownName> names;
  std::vector<std::pair<std::string_view, std::string>> labels;  // per name: the label, the name shown
  for (const CaseRegisterParty& p : t.reg.parties) {
    if (p.selected()) continue;
    for (const std::string& form : caseRegisterPartyForms(p)) {
      names.push_back({form, labels.size()});
      labels.emplace_back(caseRedactionTypeLabel(p.type), p.names.front().text);
    }
  }
  for (const CaseRegisterIdentifier& i : t.reg.identifiers) {
    if (guard.Redact(i.value) != i.value) continue;  // the guard covers it
    if (i.type == "address" && !caseRegisterAddressReachesADoor(i.value)) continue;  // a district names no one
    names.push_back({i.value, labels.size()});
    labels.emplace_back(caseRedactionTypeLabel(i.type), i.value);
  }
  for (const caseRedactionKnownSpan& s : findCaseRedactionKnownNames(bundle, names, kMaxCaseRegisterIdentifiers)) {
    const auto& [label, shown] = labels[names[s.name].owner];
    add(s.start, label, shown);
  }
  // Anything the bundle holds that the register does not know and the guard lets through.
  // A span the copies already replaced ("杭州市西湖区……", "当事人甲", "███") is no identifier left.
  auto replaced = [&](std::string_view s) {
    if (s.find("……") != std::string_view::npos || s.find("█") != std::string_view::npos ||
        s.find('*') != std::string_view::npos) {
      return true;
    }
    return std::any_of(t.terms.begin(), t.terms.end(),
                       [&](const outbound::Term& term) { return s.find(term.replacement) != std::string_view::npos; });
  };
  for (const CaseRedactionFinding& f : detectCaseRedactionsWithStatus(bundle, &t.reg).findings) {
    if (guard.Redact(f.original) != f.original || replaced(f.original)) continue;
    add(f.Start, f.typeLabel, caseRegisterName(f.original));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (const auto& [pos, item] : found) {
    if (out.size() == kMaxLeftInClearItems) {
      out.push_back("另有 " + std::to_string(found.size() - kMaxLeftInClearItems) + " 项");
      break;
    }
    out.push_back(item);
  }
  return out;
}

json::Value caseRedactionLeftInClearJSON(std::string_view bundle, const std::string& root) {
  const caseOutboundTerms terms = readCaseOutboundTerms(root).value_or(caseOutboundTerms{.redacted = true});
  json::Value out = json::Value::object();
  json::Value left = json::Value::array();
  for (const std::string& item : caseRedactionLeftInClear(bundle, terms)) left.push_back(item);
  if (!left.empty()) {
    std::string notice(kLeftInClearLead);
    for (size_t i = 0; i < left.size(); ++i) notice += (i ? "；" : "") + left[i].get<std::string>();
    out["leftInClearNotice"] = notice;
  }
  out["leftInClear"] = std::move(left);
  return out;
}

caseLeftInClearNotice caseRedactionLeftInClearNotice(std::string bundle, std::string root) {
  return [bundle = std::move(bundle), root = std::move(root)]() -> Result<std::string> {
    const json::Value told = caseRedactionLeftInClearJSON(bundle, root);
    auto it = told.find("leftInClearNotice");
    return it != told.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
}

json::Value caseOutboundGuardJSON(const caseOutboundTerms& t) {
  json::Value terms = json::Value::array();
  for (const outbound::Term& term : t.terms) terms.push_back({{"text", term.text}, {"replacement", term.replacement}});
  return {{"terms", std::move(terms)}};
}

Status checkCaseOutboundQuery(std::string_view query, const caseOutboundTerms& t) {
  VUSK_TRY(outbound::Guard(t.terms).Check(query));
  // Company names are left out: statute titles end in the same words ("公司法", "…委员会").
  for (const CaseRedactionFinding& f : detectCaseRedactionsWithStatus(query, &t.reg).findings) {
    if (f.type != "company_name" && f.type != "address" && kIdentifying.count(f.type)) {
      return Error::New(std::string(outbound::kRefusedText));
    }
  }
  return Ok();
}

}  // namespace vusk::desktop
