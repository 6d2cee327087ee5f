// The register on disk: its strict JSON form, its file beside the redaction settings, and the
// reading of the older pseudonym table a case may still have instead.
#include <algorithm>
#include <map>

#include "desktop/cases/case_private_json.h"
#include "desktop/materials/case_materials_redaction_detect.h"
#include "desktop/materials/case_redaction_register.h"

namespace vusk::desktop {
namespace {

// The reader wants this exact number, so once it is raised every register already on disk reads as
// damaged, unless the reader is taught to accept the old number too.
constexpr int kRegisterVersion = 1;
// Counted in bytes, not characters: at three bytes for a common Chinese character in UTF-8, a text
// may hold 133 of them. Saving passes through the same check, so a longer name fails the save as
// well.
constexpr size_t kMaxStoredText = 400;

Error Damaged() { return Error::New("案件脱敏登记已损坏"); }

// A missing optional key reads as an empty string, while a key that is there with the wrong kind
// of value is damage either way. An empty string passes, so callers that need content test for it
// themselves.
Result<std::string> Text(const json::Value& v, const char* key, bool required = true) {
  auto it = v.find(key);
  if (it == v.end()) {
    if (required) return Damaged();
    return std::string();
  }
  if (!it->is_string() || it->get_ref<const std::string&>().size() > kMaxStoredText) return Damaged();
  return it->get<std::string>();
}

// Three answers are kept apart: no key means she chose nothing and the default holds, while false
// is her own untick. Reading a missing key as false would turn every untouched entry into an
// untick.
Result<std::optional<bool>> Choice(const json::Value& v) {
  auto it = v.find("chosen");
  if (it == v.end()) return std::optional<bool>();
  if (!it->is_boolean()) return Damaged();
  return std::optional<bool>(it->get<bool>());
}

// Here a missing key does mean false, so an identifier stored without "byDefault" comes in
// unticked although the struct's own default is true.
Result<bool> Flag(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return false;
  if (!it->is_boolean()) return Damaged();
  return it->get<bool>();
}

bool Known(std::string_view type) { return !caseRedactionTypeLabel(type).empty(); }

}  // namespace

// Names are resolved to parties first, so a full name and a short form of one company give a
// single entry; a name the register does not know is left out. The map orders ids as text, which
// puts "p10" before "p2".
json::Value caseRegisterPartiesShown(const CaseRedactionRegister& reg, const std::vector<std::string>& party_names) {
  std::map<std::string, std::string> shown;  // id → pseudonym
  for (const std::string& name : party_names) {
    if (const CaseRegisterParty* p = reg.partyNamed(name)) shown.emplace(p->id, p->pseudonym);
  }
  json::Value out = json::Value::array();
  for (const auto& [id, pseudonym] : shown) out.push_back({{"id", id}, {"pseudonym", pseudonym}});
  return out;
}

// An empty list holds nothing to contradict and gives true. The null default in the lookups lets a
// missing key fail the string test instead of throwing.
bool caseRegisterStillShows(const CaseRedactionRegister& reg, const json::Value& parties) {
  if (!parties.is_array()) return false;
  for (const json::Value& p : parties) {
    if (!p.is_object() || !p.value("id", json::Value()).is_string() || !p.value("pseudonym", json::Value()).is_string()) {
      return false;
    }
    const CaseRegisterParty* now = reg.party(p["id"].get<std::string>());
    // The id alone is not enough, since it may have been given again after a merge: a copy that
    // shows p2 as B公司 is out of date once p2 is C公司.
    if (now == nullptr || now->pseudonym != p["pseudonym"].get<std::string>()) return false;
  }
  return true;
}

json::Value caseRedactionRegisterJSON(const CaseRedactionRegister& reg) {
  json::Value parties = json::Value::array();
  for (const CaseRegisterParty& p : reg.parties) {
    json::Value names = json::Value::array();
    for (const CaseRegisterName& n : p.names) names.push_back({{"text", n.text}, {"source", n.source}});
    json::Value party = {{"id", p.id}, {"type", p.type}, {"pseudonym", p.pseudonym}, {"names", std::move(names)}};
    party["labelled"] = p.labelled;
    // Written only when she has chosen, so that the reader gets "no choice" back rather than a
    // tick or untick she did not make.
    if (p.chosen) party["chosen"] = *p.chosen;
    parties.push_back(std::move(party));
  }
  json::Value identifiers = json::Value::array();
  for (const CaseRegisterIdentifier& i : reg.identifiers) {
    json::Value id = {{"type", i.type}, {"value", i.value}, {"replacement", i.replacement}};
    if (!i.party.empty()) id["party"] = i.party;
    id["byDefault"] = i.byDefault;
    if (i.chosen) id["chosen"] = *i.chosen;
    identifiers.push_back(std::move(id));
  }
  json::Value counts = json::Value::object();
  for (const auto& [type, n] : reg.counts) counts[type] = n;
  return {{"version", kRegisterVersion},
          {"parties", std::move(parties)},
          {"identifiers", std::move(identifiers)},
          {"counts", std::move(counts)}};
}

Result<CaseRedactionRegister> caseRedactionRegisterFromJSON(const json::Value& v) {
  // An unknown key is refused rather than dropped, because the next save would lose it silently.
  // The object test comes first, as the lookups after it need an object.
  if (!v.is_object() || !json::CheckKnownKeys(v, {"version", "parties", "identifiers", "counts"}, "register").ok() ||
      v.value("version", json::Value()) != kRegisterVersion) {
    return Damaged();
  }
  CaseRedactionRegister reg;
  const json::Value parties = v.value("parties", json::Value::array());
  const json::Value identifiers = v.value("identifiers", json::Value::array());
  const json::Value counts = v.value("counts", json::Value::object());
  if (!parties.is_array() || parties.size() > kMaxCaseRegisterParties || !identifiers.is_array() ||
      identifiers.size() > kMaxCaseRegisterIdentifiers || !counts.is_object()) {
    return Damaged();
  }
  // Parties are read before identifiers, which may point at them by id.
  for (const json::Value& p : parties) {
    if (!p.is_object() ||
        !json::CheckKnownKeys(p, {"id", "type", "pseudonym", "names", "labelled", "chosen"}, "party").ok()) {
      return Damaged();
    }
    CaseRegisterParty party;
    party.id = VUSK_TRY(Text(p, "id"));
    party.type = VUSK_TRY(Text(p, "type"));
    party.pseudonym = VUSK_TRY(Text(p, "pseudonym"));
    party.labelled = VUSK_TRY(Flag(p, "labelled"));
    party.chosen = VUSK_TRY(Choice(p));
    // Looking the id up among the parties read so far catches a duplicate. "p" alone is too short
    // and "p1" passes; what follows the "p" is not checked to be a number.
    if ((party.type != "person_name" && party.type != "company_name") || party.pseudonym.empty() ||
        party.id.size() < 2 || party.id[0] != 'p' || reg.party(party.id) != nullptr) {
      return Damaged();
    }
    const json::Value names = p.value("names", json::Value());
    // At least one name is needed, since the first is the one the party is known by.
    if (!names.is_array() || names.empty() || names.size() > kMaxCaseRegisterNames) return Damaged();
    for (const json::Value& n : names) {
      if (!n.is_object() || !json::CheckKnownKeys(n, {"text", "source"}, "name").ok()) return Damaged();
      CaseRegisterName name{VUSK_TRY(Text(n, "text")), VUSK_TRY(Text(n, "source"))};
      if (name.text.empty()) return Damaged();
      party.names.push_back(std::move(name));
    }
    reg.parties.push_back(std::move(party));
  }
  for (const json::Value& i : identifiers) {
    if (!i.is_object() ||
        !json::CheckKnownKeys(i, {"type", "value", "replacement", "party", "byDefault", "chosen"}, "identifier").ok()) {
      return Damaged();
    }
    CaseRegisterIdentifier id;
    id.type = VUSK_TRY(Text(i, "type"));
    id.value = VUSK_TRY(Text(i, "value"));
    id.replacement = VUSK_TRY(Text(i, "replacement"));
    id.party = VUSK_TRY(Text(i, "party", false));
    id.byDefault = VUSK_TRY(Flag(i, "byDefault"));
    id.chosen = VUSK_TRY(Choice(i));
    // An identifier with no party is fine, but one that names a party the register lacks is
    // damage.
    if (!Known(id.type) || id.value.empty() || (!id.party.empty() && reg.party(id.party) == nullptr)) return Damaged();
    reg.identifiers.push_back(std::move(id));
  }
  for (const auto& [type, n] : counts.items()) {
    // The range is tested on the 64-bit value, before it is narrowed to int below.
    if (!Known(type) || !n.is_number_integer() || n.get<int64_t>() < 0 || n.get<int64_t>() > 1000000) return Damaged();
    reg.counts[type] = n.get<int>();
  }
  return reg;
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
    // 甲 gives 1 and 癸 gives 10.
    for (int k = 1; k <= 10; ++k) {
      if (row.pseudonym == "当事人" + std::string(kStems[k - 1])) row.ordinal = k;
    }
    // The length is compared in bytes: one letter and two characters make 7. C公司 gives 3.
    if (row.pseudonym.size() == std::string("A公司").size() && row.pseudonym[0] >= 'A' && row.pseudonym[0] <= 'Z') {
      row.ordinal = row.pseudonym[0] - 'A' + 1;
    }
    // Only for rows still without a number: 公司27 gives 27 and 当事人11 gives 11. A pseudonym that
    // fits no form stays at 0 and sorts first.
    for (std::string_view stem : {"当事人", "公司"}) {
      if (row.ordinal == 0 && row.pseudonym.starts_with(stem)) row.ordinal = std::atoi(row.pseudonym.c_str() + stem.size());
    }
    entries.push_back(std::move(row));
  }
  // Lower numbers go first because the first row to reach a party fixes its pseudonym. With
  // 杭州恒远建材有限公司 as A公司 and 恒远公司 as C公司, the full name is added first, the short form then resolves
  // to it, and A公司 stays.
  std::stable_sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.ordinal < b.ordinal; });
  CaseRedactionRegister reg;
  if (auto c = v.find("counts"); c != v.end() && c->is_object()) {
    for (const auto& [type, n] : c->items()) {
      // Unlike in the register, a bad count is skipped here and does not make the table
      // unreadable.
      if (Known(type) && n.is_number_integer() && n.get<int64_t>() >= 0 && n.get<int64_t>() <= 1000000) {
        reg.counts[type] = n.get<int>();
      }
    }
  }
  for (const entry& e : entries) {
    // Read alone after a party word, the name must come out as itself.
    const caseRedactionDetection d = detectCaseRedactionsWithStatus("被告：" + e.original + "\n");
    // The finding must match the whole original and its type; a shorter or longer name found
    // inside it does not count.
    const bool still = std::any_of(d.findings.begin(), d.findings.end(),
                                   [&](const CaseRedactionFinding& f) { return f.type == e.type && f.original == e.original; });
    if (!still) continue;
    if (CaseRegisterParty* p = reg.partyNamed(e.original)) {
      // One ticked row is enough to label the party, whichever of its names carried the tick.
      p->labelled = p->labelled || e.ticked;
      continue;
    }
    CaseRegisterParty& p = reg.addParty(e.type, e.original, kNameFound, e.pseudonym);
    p.labelled = e.ticked;
    // Raises the count to the number just carried over, so a later party is not given it again: a
    // stored count of 2 with D公司 kept becomes 4.
    reg.counts[e.type] = std::max(reg.counts[e.type], e.ordinal);
  }
  return reg;
}

}  // namespace

// Reading writes nothing: what comes from the older table lives in memory until a caller saves it.
Result<CaseRedactionRegister> readCaseRedactionRegisterPinned(const pinnedCaseMaterialRoot& pinned) {
  CaseRedactionRegister reg;
  auto found = readCasePrivateJSONPinned(pinned, kCaseRedactionRegisterFile, kMaxCaseRedactionRegisterBytes,
                                         [&](const json::Value& v) -> Status {
                                           reg = VUSK_TRY(caseRedactionRegisterFromJSON(v));
                                           return Ok();
                                         });
  // A damaged register stops here and does not fall through to the older table. The rebuild
  // depends on this: it moves the register aside, and only then does the same read reach the
  // table.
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
  // Only the check matters and the parsed result is dropped. A failure, such as 2001 parties,
  // returns before the directory or file is touched, so the stored register stays as it was.
  VUSK_TRY(caseRedactionRegisterFromJSON(v));
  VUSK_TRY(ensureCasePrivateJSONDirectory(pinned, "案件材料"));
  return writeCasePrivateJSONPinned(pinned, kCaseRedactionRegisterFile, kMaxCaseRedactionRegisterBytes, v);
}

}  // namespace vusk::desktop
