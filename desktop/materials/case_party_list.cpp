/*
 * Turns the names and roles found in a case's materials into one row per party, and records which
 * variant spelling belongs to which party. Mentions are first collected by exact name, then names
 * one character longer or shorter are merged, and what remains is grouped, checked for likely
 * misreads and sorted. Support is counted in distinct documents, and that count decides merges and
 * doubts alike. The redaction register feeds back into this: a confirmed variant is replaced by
 * its party's first name before anything is counted. Both public entry points check project access
 * first and again before they return rows or save.
 */
#include "desktop/materials/case_party_list.h"

#include <algorithm>
#include <map>
#include <set>

#include "desktop/account/project_access.h"
#include "desktop/materials/case_materials.h"
#include "desktop/materials/case_materials_redaction.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

constexpr char kUnavailable[] = "本机案件当前不可用";

// The roles that make a name one of the case's parties' people rather than a party.
constexpr std::string_view kAgentRoles[] = {"委托诉讼代理人", "诉讼代理人", "委托代理人", "代理人", "辩护人"};
constexpr std::string_view kWitnessRoles[] = {"证人"};
constexpr std::string_view kOtherRoles[] = {"法定代表人", "负责人", "联系人"};

// Splits into UTF-8 characters, since the comparisons below count characters and not bytes: 王美玲 is
// nine bytes but three elements. The minimum step of one keeps the loop moving on undecodable
// input.
std::vector<std::string> Runes(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = static_cast<size_t>(std::max(1, DecodeRune(s, i).second));
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

template <size_t N>
bool In(std::string_view role, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), role) != std::end(list);
}

// One role outside the three lists is enough to make the name a party: 法定代表人、被告 is a party through
// 被告, while 法定代表人 alone lands in the last group. An agent who is also a witness counts as an
// agent.
std::string GroupOf(const std::vector<std::string>& roles) {
  bool agent = false, witness = false, other = false;
  for (const std::string& r : roles) {
    if (In(r, kAgentRoles)) agent = true;
    else if (In(r, kWitnessRoles)) witness = true;
    else if (In(r, kOtherRoles)) other = true;
    else return std::string(kCasePartyGroupParty);
  }
  if (agent) return std::string(kCasePartyGroupAgent);
  if (witness) return std::string(kCasePartyGroupWitness);
  (void)other;
  return std::string(kCasePartyGroupOther);
}

struct entry {
  std::string name;
  std::vector<std::string> roles, variants;
  // A set, so ten mentions in one file still count as one document of support.
  std::set<std::string> documents;
  // Starts true because it is combined with && over the mentions; a single unscanned one clears it
  // for good.
  bool scannedOnly = true;
  size_t first = 0;  // the order it was first named in
  // Absorbed entries stay in the vector with this flag set, since by_name and the sort order hold
  // indices into it.
  bool merged = false;
};

// The receiving entry keeps its name and takes the union of the rest, its own roles first. 王美玲
// with 保证人、被告 absorbing 王美 with 丙方 ends up as 保证人、被告、丙方.
void Absorb(entry& into, entry& from) {
  for (const std::string& r : from.roles) {
    if (std::find(into.roles.begin(), into.roles.end(), r) == into.roles.end()) into.roles.push_back(r);
  }
  into.documents.insert(from.documents.begin(), from.documents.end());
  into.scannedOnly = into.scannedOnly && from.scannedOnly;
  into.first = std::min(into.first, from.first);
  into.variants.push_back(from.name);
  for (const std::string& v : from.variants) into.variants.push_back(v);
  from.merged = true;
}

// One name the other's with a character more at its end: "王美玲当" and 王美玲, 王美 and 王美玲.
bool OneLonger(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The extra character must be at the end, and the shorter name needs at least two, so a lone
  // surname does not match a full name.
  return a.size() == b.size() + 1 && b.size() >= 2 && std::equal(b.begin(), b.end(), a.begin());
}

// The same length, the same first character, one character different: a misread.
bool OneOff(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // 周明华 and 周丽华 qualify, while 黄美玲 and 王美玲 do not, as their first characters differ. Two-character
  // names are left out: with one character changed they would share nothing but the first.
  if (a.size() != b.size() || a.size() < 3 || a.front() != b.front()) return false;
  size_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff += a[i] != b[i] ? 1 : 0;
  return diff == 1;
}

}  // namespace

// reg may be null, in which case no confirmed variants are applied. Mentions whose name is empty
// after normalising are skipped.
std::vector<casePartyRow> listCaseParties(const std::vector<casePartyMention>& mentions,
                                          const CaseRedactionRegister* reg) {
  std::vector<entry> entries;
  std::map<std::string, size_t> by_name;
  for (const casePartyMention& m : mentions) {
    std::string name = caseRegisterName(TrimSpace(m.name));
    if (name.empty()) continue;
    // A variant she confirmed is its party.
    if (reg) {
      if (const CaseRegisterParty* p = reg->partyNamed(name)) {
        const bool confirmed = std::any_of(p->names.begin(), p->names.end(), [&](const CaseRegisterName& n) {
          return n.text == name && n.source == kNameConfirmed;
        });
        // Renamed before the lookup below, so the variant's roles and documents are credited to
        // the party itself and no separate entry arises.
        if (confirmed) name = p->names.front().text;
      }
    }
    // On a first mention the map stores the index the entry is about to receive, which is also its
    // place in the order of mention.
    auto [it, fresh] = by_name.try_emplace(name, entries.size());
    if (fresh) entries.push_back({.name = name, .first = entries.size()});
    entry& e = entries[it->second];
    // The separator is three bytes long. After the last piece pos lands past the end and stops the
    // loop; an empty role string gives one empty piece, which is dropped.
    for (size_t pos = 0; pos <= m.roles.size();) {
      size_t cut = m.roles.find("、", pos);
      if (cut == std::string::npos) cut = m.roles.size();
      const std::string r(TrimSpace(std::string_view(m.roles).substr(pos, cut - pos)));
      if (!r.empty() && std::find(e.roles.begin(), e.roles.end(), r) == e.roles.end()) e.roles.push_back(r);
      pos = cut + std::string_view("、").size();
    }
    e.documents.insert(m.documentId);
    e.scannedOnly = e.scannedOnly && m.scanned;
  }
  // Of two names one character apart in length, the one more materials name takes the other
  // in. On a tie a person's name is the one of three characters (王美 was cut, 王美玲当 ran on),
  // an organisation's the longer.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Better supported names come first; the stable sort leaves equals in order of mention.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return entries[a].documents.size() > entries[b].documents.size();
  });
  // With one document each, 王美玲 beats 王美 on its three characters. It then has two documents and
  // beats 王美玲当 on the count alone.
  auto wins = [&](const entry& a, const entry& b) {
    if (a.documents.size() != b.documents.size()) return a.documents.size() > b.documents.size();
    const size_t la = Runes(a.name).size(), lb = Runes(b.name).size();
    if (la == 3 || lb == 3) return la == 3;
    return la >= 5 ? la > lb : la < lb;
  };
  for (size_t i : order) {
    for (size_t j : order) {
      // Tested on each inner step because either entry, the outer one included, may have been
      // absorbed a moment before.
      if (j == i || entries[i].merged || entries[j].merged) continue;
      const std::vector<std::string> a = Runes(entries[i].name), b = Runes(entries[j].name);
      if (!OneLonger(a, b) && !OneLonger(b, a)) continue;
      if (wins(entries[i], entries[j])) {
        Absorb(entries[i], entries[j]);
      } else {
        Absorb(entries[j], entries[i]);
      }
    }
  }
  std::vector<casePartyRow> rows;
  for (const size_t i : order) {
    const entry& e = entries[i];
    // A name without a role gets no row, yet it can still serve as the better supported name in
    // the comparison below.
    if (e.merged || e.roles.empty()) continue;
    // "代理人" beside "委托诉讼代理人" says less (a line the layer wrapped inside the word); roles
    // such as 上诉人 and 被上诉人 are two.
    std::vector<std::string> roles;
    for (const std::string& r : e.roles) {
      const bool said = r.ends_with("代理人") && std::any_of(e.roles.begin(), e.roles.end(), [&](const std::string& o) {
                          return o.size() > r.size() && o.ends_with(r);
                        });
      if (!said) roles.push_back(r);
    }
    casePartyRow row{.name = e.name, .roles = roles, .group = GroupOf(roles), .variants = e.variants};
    // A name one character off a better supported one may be a misread of it.
    const std::vector<std::string> mine = Runes(e.name);
    // 周明华, in one scan, is marked similar to 周丽华, found in two files. With equal counts, a name
    // seen in an unscanned file outranks one seen in scans alone. The first match is kept.
    for (const size_t j : order) {
      if (j == i || entries[j].merged) continue;
      const entry& other = entries[j];
      const bool better = other.documents.size() > e.documents.size() ||
                          (other.documents.size() == e.documents.size() && !other.scannedOnly && e.scannedOnly);
      if (better && OneOff(mine, Runes(other.name))) {
        row.review = true;
        row.similarTo = other.name;
        break;
      }
    }
    // Read from one scan alone, a name is a guess of the OCR until it recurs or she confirms it.
    if (e.scannedOnly && e.documents.size() < 2) row.review = true;
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [&](const casePartyRow& a, const casePartyRow& b) {
    auto rank = [](const std::string& g) {
      return g == kCasePartyGroupParty ? 0 : g == kCasePartyGroupAgent ? 1 : g == kCasePartyGroupWitness ? 2 : 3;
    };
    if (rank(a.group) != rank(b.group)) return rank(a.group) < rank(b.group);
    // The lookup cannot miss: a row bears the name of an unmerged entry, and that name is its key
    // in by_name. Absorb kept the earliest position, so a merged party stands where any of its
    // spellings first appeared.
    return entries[by_name.at(a.name)].first < entries[by_name.at(b.name)].first;
  });
  return rows;
}

// similarTo and variants are left out when empty; the other four keys are present in each row.
json::Value casePartyRowsJSON(const std::vector<casePartyRow>& rows) {
  json::Value out = json::Value::array();
  for (const casePartyRow& r : rows) {
    json::Value row = {{"name", r.name}, {"roles", r.roles}, {"group", r.group}, {"review", r.review}};
    if (!r.similarTo.empty()) row["similarTo"] = r.similarTo;
    if (!r.variants.empty()) row["variants"] = r.variants;
    out.push_back(std::move(row));
  }
  return out;
}

namespace {

// The specific reason for a refusal is replaced by one general message, the same one used when a
// later recheck fails.
Result<ownedProjectAccess> Require(const AuthSession& session, std::string_view root) {
  auto access = requireOwnedProject(session, root);
  if (!access.ok()) return Error::New(kUnavailable);
  return access;
}

Result<json::Value> ListPinned(const ownedProjectAccess& access, const pinnedCaseMaterialRoot& pinned) {
  // The healthy materials: one that cannot be read is no reason to list no party at all.
  const completedCaseMaterials materials =
      VUSK_TRY(listCompletedCaseMaterials(Context::Background(), access.Root, false));
  std::vector<casePartyMention> mentions;
  for (const completedCaseMaterial& m : materials.completed) {
    // Material whose engine string mentions the OCR engine Tesseract counts as scanned, which is
    // what later marks its names for review.
    const bool scanned = m.Report.engine.find("tesseract") != std::string::npos;
    for (const caseMaterialParty& p : m.Semantic.parties) mentions.push_back({p.name, p.role, m.FileName, scanned});
  }
  const CaseRedactionRegister reg = VUSK_TRY(readCaseRedactionRegisterPinned(pinned));
  return casePartyRowsJSON(listCaseParties(mentions, &reg));
}

}  // namespace

Result<json::Value> listCasePartiesOf(const AuthSession& session, std::string_view workspace_root) {
  const ownedProjectAccess access = VUSK_TRY(Require(session, workspace_root));
  pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(access.Root));
  // The result is kept unopened until access is checked again, so a lost project yields the
  // unavailable message, neither rows nor a listing error.
  auto rows = ListPinned(access, pinned);
  if (!revalidateOwnedProject(session, access).ok()) return Error::New(kUnavailable);
  return rows;
}

Result<json::Value> confirmCasePartyName(const AuthSession& session, std::string_view workspace_root,
                                         std::string_view name_in, std::string_view same_as_in) {
  const std::string name = caseRegisterName(TrimSpace(name_in)), same_as = caseRegisterName(TrimSpace(same_as_in));
  // The 400 limit is in bytes, about 133 Chinese characters. Equal names are refused because the
  // removal below would strip the name from the very party it is to join.
  if (name.empty() || same_as.empty() || name == same_as || name.size() > 400 || same_as.size() > 400) {
    return Error::New("当事人名称无效");
  }
  const ownedProjectAccess access = VUSK_TRY(Require(session, workspace_root));
  // The process-wide mutex is taken before the register's lock, and both last until return,
  // covering the read, the change, the save and the new list.
  std::lock_guard lock(caseRedactionApplyMu());
  pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(access.Root));
  const fileutil::UniqueFd register_lock = VUSK_TRY(lockCaseRedactionRegisterPinned(pinned));
  CaseRedactionRegister reg = VUSK_TRY(readCaseRedactionRegisterPinned(pinned));
  // The variant leaves a party of its own it may have had: it is the party she named.
  for (CaseRegisterParty& p : reg.parties) {
    // A party's sole name is left for the next step, which drops the whole party. If a party has
    // the names A and B and A is confirmed as B, A goes here, B becomes the first name, and A is
    // added again below.
    std::erase_if(p.names, [&](const CaseRegisterName& n) { return n.text == name && p.names.size() > 1; });
  }
  std::erase_if(reg.parties, [&](const CaseRegisterParty& p) { return p.names.size() == 1 && p.names[0].text == name; });
  // Runs after the parties are dropped, so identifiers that pointed to one lose the reference but
  // are themselves kept.
  for (CaseRegisterIdentifier& i : reg.identifiers) {
    if (!i.party.empty() && reg.party(i.party) == nullptr) i.party.clear();
  }
  // Looked up after the removals, which could have invalidated a pointer taken earlier.
  CaseRegisterParty* party = reg.partyNamed(same_as);
  if (party == nullptr) {
    // same_as may be known from the materials alone, so a missing party is created and its kind
    // judged by the ending: 杭州恒通建材有限公司 becomes a company, 周丽华 a person.
    const bool company = same_as.ends_with("公司") || same_as.ends_with("集团") || same_as.ends_with("中心");
    party = &reg.addParty(company ? "company_name" : "person_name", same_as, kNameFound);
    party->labelled = true;
  }
  // The confirmed source is what listCaseParties looks for; a name recorded with another source is
  // not redirected to its party.
  reg.addName(*party, name, kNameConfirmed);
  // So far the changes exist in memory alone, so losing access here leaves the stored register as
  // it was.
  if (!revalidateOwnedProject(session, access).ok()) return Error::New(kUnavailable);
  VUSK_TRY(saveCaseRedactionRegisterPinned(pinned, reg));
  return ListPinned(access, pinned);
}

}  // namespace vusk::desktop
