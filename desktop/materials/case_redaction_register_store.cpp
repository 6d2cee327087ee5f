// The register on disk: its file beside the redaction settings (its strict form is the engine's,
// internal/caseregister), the reading of the older pseudonym table a case may still have instead,
// and the register kept as the desktop reads the case.
#include <algorithm>
#include <map>

#include "desktop/cases/case_private_json.h"
#include "desktop/materials/case_materials_redaction_detect.h"
#include "desktop/materials/case_redaction_register.h"

namespace vusk::desktop {
namespace {

bool Known(std::string_view type) { return !caseregister::TypeLabel(type).empty(); }

}  // namespace

json::Value caseRegisterPartiesShown(const CaseRedactionRegister& reg, const std::vector<std::string>& party_names) {
  std::map<std::string, std::string> shown;  // id → pseudonym
  for (const std::string& name : party_names) {
    if (const CaseRegisterParty* p = reg.partyNamed(name)) shown.emplace(p->id, p->pseudonym);
  }
  json::Value out = json::Value::array();
  for (const auto& [id, pseudonym] : shown) out.push_back({{"id", id}, {"pseudonym", pseudonym}});
  return out;
}

bool caseRegisterStillShows(const CaseRedactionRegister& reg, const json::Value& parties) {
  if (!parties.is_array()) return false;
  for (const json::Value& p : parties) {
    if (!p.is_object() || !p.value("id", json::Value()).is_string() || !p.value("pseudonym", json::Value()).is_string()) {
      return false;
    }
    const CaseRegisterParty* now = reg.party(p["id"].get<std::string>());
    if (now == nullptr || now->pseudonym != p["pseudonym"].get<std::string>()) return false;
  }
  return true;
}

namespace {

// The table older copies were made with: (type, original) → pseudonym. A party that table split
// into several pseudonyms (a short form, a verb the name took) is read as the new detection
// reads it: a name it no longer finds is left out, a short form joins its company, and the
// first pseudonym a party had is the one it keeps.
Result<CaseRedactionRegister> FromPseudonymTable(const json::Value& v) {
  if (!v.is_object() || !v.contains("entries") || !v["entries"].is_array()) return Error::New("化名表无效");
  struct entry {
    std::string type, original, pseudonym;
    bool ticked;
    int ordinal;
  };
  std::vector<entry> entries;
  for (const json::Value& e : v["entries"]) {
    if (!e.is_object() || !e.value("type", json::Value()).is_string() || !e.value("original", json::Value()).is_string() ||
        !e.value("pseudonym", json::Value()).is_string()) {
      return Error::New("化名表条目无效");
    }
    entry row{e["type"], e["original"], e["pseudonym"], e.value("ticked", false) == true, 0};
    if (row.type != "person_name" && row.type != "company_name") continue;
    // The pseudonym's own number: 当事人甲 … 当事人癸, 当事人11; A公司 … Z公司, 公司27.
    static constexpr std::string_view kStems[] = {"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛", "壬", "癸"};
    for (int k = 1; k <= 10; ++k) {
      if (row.pseudonym == "当事人" + std::string(kStems[k - 1])) row.ordinal = k;
    }
    if (row.pseudonym.size() == std::string("A公司").size() && row.pseudonym[0] >= 'A' && row.pseudonym[0] <= 'Z') {
      row.ordinal = row.pseudonym[0] - 'A' + 1;
    }
    for (std::string_view stem : {"当事人", "公司"}) {
      if (row.ordinal == 0 && row.pseudonym.starts_with(stem)) row.ordinal = std::atoi(row.pseudonym.c_str() + stem.size());
    }
    entries.push_back(std::move(row));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.ordinal < b.ordinal; });
  CaseRedactionRegister reg;
  if (auto c = v.find("counts"); c != v.end() && c->is_object()) {
    for (const auto& [type, n] : c->items()) {
      if (Known(type) && n.is_number_integer() && n.get<int64_t>() >= 0 && n.get<int64_t>() <= 1000000) {
        reg.counts[type] = n.get<int>();
      }
    }
  }
  for (const entry& e : entries) {
    // Read alone after a party word, the name must come out as itself.
    const caseRedactionDetection d = detectCaseRedactionsWithStatus("被告：" + e.original + "\n");
    const bool still = std::any_of(d.findings.begin(), d.findings.end(),
                                   [&](const CaseRedactionFinding& f) { return f.type == e.type && f.original == e.original; });
    if (!still) continue;
    if (CaseRegisterParty* p = reg.partyNamed(e.original)) {
      p->labelled = p->labelled || e.ticked;
      continue;
    }
    CaseRegisterParty& p = reg.addParty(e.type, e.original, kNameFound, e.pseudonym);
    p.labelled = e.ticked;
    reg.counts[e.type] = std::max(reg.counts[e.type], e.ordinal);
  }
  return reg;
}

}  // namespace

Result<CaseRedactionRegister> readCaseRedactionRegisterPinned(const pinnedCaseMaterialRoot& pinned) {
  CaseRedactionRegister reg;
  auto found = readCasePrivateJSONPinned(pinned, kCaseRedactionRegisterFile, kMaxCaseRedactionRegisterBytes,
                                         [&](const json::Value& v) -> Status {
                                           reg = VUSK_TRY(caseRedactionRegisterFromJSON(v));
                                           return Ok();
                                         });
  if (!found.ok()) return Error::New(std::string(kCaseRedactionRegisterUnreadable));
  if (*found) return reg;
  auto older = readCasePrivateJSONPinned(pinned, kCaseRedactionPseudonymsFile, kMaxCaseRedactionRegisterBytes,
                                         [&](const json::Value& v) -> Status {
                                           reg = VUSK_TRY(FromPseudonymTable(v));
                                           return Ok();
                                         });
  if (!older.ok()) return Error::New(std::string(kCaseRedactionRegisterUnreadable));
  return reg;
}

Status saveCaseRedactionRegisterPinned(const pinnedCaseMaterialRoot& pinned, const CaseRedactionRegister& reg) {
  // Nothing is written that its own reader would refuse.
  const json::Value v = caseRedactionRegisterJSON(reg);
  VUSK_TRY(caseRedactionRegisterFromJSON(v));
  VUSK_TRY(ensureCasePrivateJSONDirectory(pinned, "案件材料"));
  return writeCasePrivateJSONPinned(pinned, kCaseRedactionRegisterFile, kMaxCaseRedactionRegisterBytes, v);
}

}  // namespace vusk::desktop
