#include "desktop/materials/case_redaction_outbound.h"

#include <algorithm>
#include <set>

#include "desktop/cases/case_profile.h"
#include "desktop/cases/case_redaction_settings.h"
#include "desktop/materials/case_materials_redaction.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// The types that name or reach a person. A case number is the lawyer's choice for the model,
// and the guard refuses every case number on the way to an outside service anyway.
const std::set<std::string_view> kIdentifying = {"person_name",  "id_number", "phone_number", "email",
                                                 "bank_account", "wechat_id", "alipay_id",    "license_plate",
                                                 "company_name", "address",   "ip_address"};

void AddTerm(std::vector<outbound::Term>& terms, std::string text, std::string replacement) {
  std::erase(text, '\n');
  if (TrimSpace(text).empty() || terms.size() >= kMaxCaseOutboundTerms) return;
  for (const outbound::Term& t : terms) {
    if (t.text == text) return;
  }
  terms.push_back({std::move(text), std::move(replacement)});
}

// A registered case, or (for a tab whose folder the registry does not list) the folder itself:
// its own switch says whether it is guarded.
Result<pinnedCaseMaterialRoot> PinCase(const std::string& root) {
  auto registered = openValidatedCaseMaterialRoot(root);
  if (registered.ok()) return registered;
  return pinCaseMaterialRoot(root);
}

}  // namespace

std::vector<outbound::Term> caseNameOutboundTerms(std::string_view case_name, const CaseRedactionPseudonyms& table) {
  // Read as the two sides of a pleading, so the party finders see labelled parties:
  // "甲诉乙…" and "甲与乙…纠纷" alike.
  const std::string name(TrimSpace(case_name));
  size_t cut = name.find("诉");
  size_t width = std::string_view("诉").size();
  if (cut == std::string::npos) cut = name.find("与");
  if (cut == std::string::npos) return {};
  const std::string text = "原告：" + name.substr(0, cut) + "\n被告：" + name.substr(cut + width) + "\n";
  const caseRedactionDetection d = detectCaseRedactionsWithStatus(text, &table);
  std::vector<outbound::Term> out;
  for (const CaseRedactionFinding& f : d.findings) {
    if ((f.type == "person_name" || f.type == "company_name") && f.defaultSelected) AddTerm(out, f.original, f.redacted);
  }
  return out;
}

Result<caseOutboundTerms> readCaseOutboundTermsPinned(const pinnedCaseMaterialRoot& pinned, std::string_view case_name) {
  caseOutboundTerms out;
  const CaseRedactionSettings settings = VUSK_TRY(readCaseRedactionSettingsPinnedWithPresence(pinned)).settings;
  out.redacted = settings.enabled;
  if (!out.redacted) return out;
  const caseRedactionCaseScan scan = VUSK_TRY(scanCaseRedactionMaterialsPinned(pinned));
  auto take = [&](const CaseRedactionFinding& f) {
    return (f.defaultSelected && kIdentifying.count(f.type)) || (settings.redactCaseNumbers && f.type == "case_number");
  };
  for (const caseRedactionMaterialFindings& m : scan.materials) {
    for (const CaseRedactionFinding& f : m.detection.findings) {
      if (take(f)) AddTerm(out.terms, f.original, f.redacted);
    }
  }
  for (outbound::Term& t : caseNameOutboundTerms(case_name, scan.table)) {
    AddTerm(out.terms, std::move(t.text), std::move(t.replacement));
  }
  if (settings.redactCaseNumbers) {
    for (const CaseRedactionFinding& f : detectCaseRedactionsWithStatus(case_name).findings) {
      if (f.type == "case_number") AddTerm(out.terms, f.original, f.redacted);
    }
  }
  return out;
}

Result<caseOutboundTerms> readCaseOutboundTerms(const std::string& root) {
  pinnedCaseMaterialRoot pinned = VUSK_TRY(PinCase(root));
  return readCaseOutboundTermsPinned(pinned, caseProfileProjectLabel(root));
}

Result<std::string> caseOutboundTermsKey(const std::string& root) {
  pinnedCaseMaterialRoot pinned = VUSK_TRY(PinCase(root));
  const CaseRedactionSettings settings = VUSK_TRY(readCaseRedactionSettingsPinnedWithPresence(pinned)).settings;
  if (!settings.enabled) return std::string("off");
  const std::string listed = VUSK_TRY(json::Write(VUSK_TRY(listCaseRedactionDocumentsPinned(pinned))));
  return caseRedactionSHA256(std::to_string(settings.revision) + "\n" + caseProfileProjectLabel(root) + "\n" + listed);
}

std::vector<std::string> caseRedactionLeftInClear(std::string_view bundle, const caseOutboundTerms& t) {
  static const std::set<std::string_view> kShown = {"case_number",  "person_name", "id_number",
                                                    "phone_number", "bank_account", "email"};
  const outbound::Guard guard(t.terms);
  std::vector<std::string> out;
  for (const CaseRedactionFinding& f : detectCaseRedactionsWithStatus(bundle).findings) {
    if (!kShown.count(f.type) || guard.Redact(f.original) != f.original) continue;  // the guard covers it
    const std::string item = f.typeLabel + " " + f.original;
    if (std::find(out.begin(), out.end(), item) == out.end() && out.size() < 20) out.push_back(item);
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
  for (const CaseRedactionFinding& f : detectCaseRedactionsWithStatus(query).findings) {
    if (f.type != "company_name" && f.type != "address" && kIdentifying.count(f.type)) {
      return Error::New(std::string(outbound::kRefusedText));
    }
  }
  return Ok();
}

}  // namespace vusk::desktop
