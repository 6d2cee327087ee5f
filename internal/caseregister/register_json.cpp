// The register's stored form, read strictly: a file that guards what leaves the machine is
// never read as something it does not say.
#include "internal/caseregister/register.h"

namespace vusk::caseregister {
namespace {

constexpr int kRegisterVersion = 1;
// Counted in bytes of UTF-8, not characters: 400 bytes hold about 133 Chinese characters, and a
// text of 401 bytes makes the whole register damaged.
constexpr size_t kMaxStoredText = 400;

Error Damaged() { return Error::New("案件脱敏登记已损坏"); }

// A missing key is an error only when required; an optional one reads as an empty string. A key
// that is present with an empty string passes here, so callers test for emptiness where it
// matters.
Result<std::string> Text(const json::Value& v, const char* key, bool required = true) {
  auto it = v.find(key);
  if (it == v.end()) {
    if (required) return Damaged();
    return std::string();
  }
  if (!it->is_string() || it->get_ref<const std::string&>().size() > kMaxStoredText) return Damaged();
  return it->get<std::string>();
}

// Keeps three states apart: no key means nobody has chosen, while true and false are explicit
// choices. A stored null is not a boolean and is refused rather than read as unset.
Result<std::optional<bool>> Choice(const json::Value& v) {
  auto it = v.find("chosen");
  if (it == v.end()) return std::optional<bool>();
  if (!it->is_boolean()) return Damaged();
  return std::optional<bool>(it->get<bool>());
}

Result<bool> Flag(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return false;
  if (!it->is_boolean()) return Damaged();
  return it->get<bool>();
}

bool Known(std::string_view type) { return !TypeLabel(type).empty(); }

// Both keys are required. An empty list of case names is accepted, and so are up to eight entries.
Result<Scanned> ScannedFrom(const json::Value& v) {
  if (!v.is_object() || !json::CheckKnownKeys(v, {"materials", "caseNames"}, "scanned").ok()) return Damaged();
  Scanned out;
  out.materials = VUSK_TRY(Text(v, "materials"));
  // The null default turns a missing key into a value that fails the array test below.
  const json::Value names = v.value("caseNames", json::Value());
  if (!names.is_array() || names.size() > 8) return Damaged();
  for (const json::Value& n : names) {
    if (!n.is_string() || n.get_ref<const std::string&>().size() > kMaxStoredText) return Damaged();
    out.caseNames.push_back(n.get<std::string>());
  }
  return out;
}

}  // namespace

json::Value RegisterJSON(const Register& reg) {
  // Started as an explicit array, because a default value would be null and an empty register
  // would then be written in a form RegisterFromJSON refuses. The same goes for the identifiers
  // and the counts object.
  json::Value parties = json::Value::array();
  for (const Party& p : reg.parties) {
    json::Value names = json::Value::array();
    for (const Name& n : p.names) names.push_back({{"text", n.text}, {"source", n.source}});
    json::Value party = {{"id", p.id}, {"type", p.type}, {"pseudonym", p.pseudonym}, {"names", std::move(names)}};
    party["labelled"] = p.labelled;
    // Written only when set, so that Choice reads an unset choice back as unset and not as false.
    if (p.chosen) party["chosen"] = *p.chosen;
    parties.push_back(std::move(party));
  }
  json::Value identifiers = json::Value::array();
  for (const Identifier& i : reg.identifiers) {
    json::Value id = {{"type", i.type}, {"value", i.value}, {"replacement", i.replacement}};
    // An identifier without a party leaves the key out, and the reader turns that back into an
    // empty string.
    if (!i.party.empty()) id["party"] = i.party;
    id["byDefault"] = i.byDefault;
    if (i.chosen) id["chosen"] = *i.chosen;
    identifiers.push_back(std::move(id));
  }
  json::Value counts = json::Value::object();
  for (const auto& [type, n] : reg.counts) counts[type] = n;
  json::Value out = {{"version", kRegisterVersion},
                     {"parties", std::move(parties)},
                     {"identifiers", std::move(identifiers)},
                     {"counts", std::move(counts)}};
  if (reg.scanned) out["scanned"] = {{"materials", reg.scanned->materials}, {"caseNames", reg.scanned->caseNames}};
  return out;
}

// Parties are read before identifiers because each identifier's party is looked up among those
// already in reg. The first failed check ends the read, so a caller gets either the whole register
// or an error.
Result<Register> RegisterFromJSON(const json::Value& v) {
  if (!v.is_object() || !json::CheckKnownKeys(v, {"version", "parties", "identifiers", "counts", "scanned"}, "register").ok() ||
      v.value("version", json::Value()) != kRegisterVersion) {
    return Damaged();
  }
  Register reg;
  // A missing section reads as empty, but one that is present with the wrong type, null included,
  // fails the check below.
  const json::Value parties = v.value("parties", json::Value::array());
  const json::Value identifiers = v.value("identifiers", json::Value::array());
  const json::Value counts = v.value("counts", json::Value::object());
  if (!parties.is_array() || parties.size() > kMaxCaseRegisterParties || !identifiers.is_array() ||
      identifiers.size() > kMaxCaseRegisterIdentifiers || !counts.is_object()) {
    return Damaged();
  }
  for (const json::Value& p : parties) {
    if (!p.is_object() ||
        !json::CheckKnownKeys(p, {"id", "type", "pseudonym", "names", "labelled", "chosen"}, "party").ok()) {
      return Damaged();
    }
    Party party;
    party.id = VUSK_TRY(Text(p, "id"));
    party.type = VUSK_TRY(Text(p, "type"));
    party.pseudonym = VUSK_TRY(Text(p, "pseudonym"));
    party.labelled = VUSK_TRY(Flag(p, "labelled"));
    party.chosen = VUSK_TRY(Choice(p));
    // Narrower than Known: a party is a person or a company. An id needs 'p' and at least one more
    // character, so "p1" passes and "p" does not. The lookup sees the parties appended so far, so
    // a second "p1" is refused as a duplicate.
    if ((party.type != "person_name" && party.type != "company_name") || party.pseudonym.empty() ||
        party.id.size() < 2 || party.id[0] != 'p' || reg.party(party.id) != nullptr) {
      return Damaged();
    }
    const json::Value names = p.value("names", json::Value());
    if (!names.is_array() || names.empty() || names.size() > kMaxCaseRegisterNames) return Damaged();
    for (const json::Value& n : names) {
      if (!n.is_object() || !json::CheckKnownKeys(n, {"text", "source"}, "name").ok()) return Damaged();
      Name name{VUSK_TRY(Text(n, "text")), VUSK_TRY(Text(n, "source"))};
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
    Identifier id;
    id.type = VUSK_TRY(Text(i, "type"));
    id.value = VUSK_TRY(Text(i, "value"));
    id.replacement = VUSK_TRY(Text(i, "replacement"));
    id.party = VUSK_TRY(Text(i, "party", false));
    id.byDefault = VUSK_TRY(Flag(i, "byDefault"));
    id.chosen = VUSK_TRY(Choice(i));
    // An empty party is allowed, but a named one must exist in this register, so no identifier
    // points at a missing party.
    if (!Known(id.type) || id.value.empty() || (!id.party.empty() && reg.party(id.party) == nullptr)) return Damaged();
    reg.identifiers.push_back(std::move(id));
  }
  for (const auto& [type, n] : counts.items()) {
    // The bounds are tested in 64 bits before the value is narrowed to int: 4294967297 could
    // otherwise pass as 1. Both 0 and 1000000 are accepted.
    if (!Known(type) || !n.is_number_integer() || n.get<int64_t>() < 0 || n.get<int64_t>() > 1000000) return Damaged();
    reg.counts[type] = n.get<int>();
  }
  if (auto it = v.find("scanned"); it != v.end()) reg.scanned = VUSK_TRY(ScannedFrom(*it));
  return reg;
}

}  // namespace vusk::caseregister
