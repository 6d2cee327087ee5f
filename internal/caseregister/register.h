// The register of a case's parties as data: who is a party of the case and how each is written,
// kept in "案件材料/.redaction-register.json" beside the case's redaction settings, and the words
// a guard holds for the case made from it. Each party (a person or an organisation) has every
// name it goes by — the full name, a short form a document defines ("（以下简称恒远公司）"),
// the forms derived from a company's name (恒远建材, 恒远公司), the case name's forms, the forms
// the lawyer adds or confirms — and one pseudonym. Each identifier found (identity number,
// phone, 统一社会信用代码, account, address …) is kept with the party it was found with. Her own
// ticks and unticks are recorded, so every reader holds what she chose.
//
// The desktop fills the register (its detection reads the materials); every front end reads it
// here, with one strict reader: the desktop's case pages and the conversations of the terminal
// program alike. A register records which parsed materials and case names it was last made
// from (`scanned`), so a reader that cannot read materials itself knows when it is behind.
//
//   caseregister::Register reg = VUSK_TRY(caseregister::RegisterFromJSON(parsed));
//   std::vector<outbound::Term> terms = caseregister::Terms(reg, settings.redactCaseNumbers);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/outbound/outbound.h"

namespace vusk::caseregister {

inline constexpr std::string_view kCaseRedactionRegisterFile = "案件材料/.redaction-register.json";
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

struct Name {
  std::string text;
  std::string source;
};

struct Party {
  std::string id;         // "p1", "p2" …; one a merge gave up may come back, its pseudonym never
  std::string type;       // "person_name" or "company_name"
  std::string pseudonym;  // 当事人甲, A公司 …
  std::vector<Name> names;  // the first is the name the party is known by
  bool labelled = false;    // it stands labelled as a party somewhere: ticked by default
  std::optional<bool> chosen;  // her tick (true) or untick (false), over the default
  bool selected() const { return chosen.value_or(labelled); }
};

struct Identifier {
  std::string type;         // a redaction type: id_number, phone_number, credit_code, address …
  std::string value;        // as first found
  std::string replacement;  // its mask in the copies
  std::string party;        // the id of the party it was found with; empty for none
  bool byDefault = true;    // ticked by default (a case number is not)
  std::optional<bool> chosen;
  bool selected() const { return chosen.value_or(byDefault); }
};

// What a register was last made from: the parsed materials (MaterialsStamp) and the names of
// the case it read for its parties (its title, its folder's name).
struct Scanned {
  std::string materials;
  std::vector<std::string> caseNames;
  bool operator==(const Scanned&) const = default;
};

struct Register {
  std::vector<Party> parties;
  std::vector<Identifier> identifiers;
  std::map<std::string, int> counts;  // per type: the last pseudonym number given
  std::optional<Scanned> scanned;     // none for a register made before it was kept

  // The party one of whose names (or derived forms) reads as `name` once folded; none.
  const Party* partyNamed(std::string_view name) const;
  Party* partyNamed(std::string_view name);
  const Party* party(std::string_view id) const;
  Party* party(std::string_view id);
  const Identifier* identifier(std::string_view type, std::string_view value) const;
  Identifier* identifier(std::string_view type, std::string_view value);

  // A new party with the next pseudonym of its type (or `pseudonym` when given).
  Party& addParty(std::string_view type, std::string_view name, std::string_view source,
                  std::string_view pseudonym = {});
  // `name` as one more name of `party` (nothing when it already is one or the list is full).
  void addName(Party& party, std::string_view name, std::string_view source);

 private:
  // Folded name → the party's place, names before derived forms: built on a lookup after the
  // parties or their names changed in number (every change the register's users make).
  struct NameIndex {
    size_t parties = 0, names = 0, identifiers = 0;
    std::unordered_map<std::string, size_t> byName;
    std::unordered_map<std::string, size_t> byIdentifier;  // type, a line feed, the folded value
  };
  const NameIndex& Index() const;
  mutable std::shared_ptr<const NameIndex> index_;
};

// The label the lawyer reads for one of the redaction types; empty for any other text.
std::string_view TypeLabel(std::string_view type);

// The pseudonym of the `ordinal`-th party of a type: 当事人甲 … 当事人癸, 当事人11; A公司 …
// Z公司, 公司27.
std::string PartyPseudonym(std::string_view type, int ordinal);

// A name as the register keeps it: without the spaces and line breaks a material wrapped into it.
std::string KeptName(std::string_view text);

// The forms people write a company's name in besides its full name: without its legal form
// (杭州恒远建材), without its place (恒远建材), its trade name with 公司 (恒远公司). None for
// a person, or a name too short to have them.
std::vector<std::string> DerivedNames(std::string_view type, std::string_view full_name);

// Where the places (浙江, 杭州市 …) that end `text` begin: a company's name a line break cut
// after its place. `text.size()` when it ends in none.
size_t TrailingPlace(std::string_view text);

// Every name of the party, its derived forms included, each once.
std::vector<std::string> PartyForms(const Party& party);

// An address that reaches a person or a door: with a number, a street or a building. "上海市闵行区"
// alone (a judgment gives a party's district only) names the court's district as well, and is
// no word of the guard: every "上海市闵行区人民法院" would reach the model as "上海……人民法院".
bool AddressReachesADoor(std::string_view address);

// The words the guard holds for the case: every name of every selected party with its
// pseudonym, every selected identifier with its mask (case numbers too when `redact_case_numbers`).
std::vector<outbound::Term> Terms(const Register& reg, bool redact_case_numbers);

// The parsed materials a register is made from, as both the desktop and a reader of the case
// folder list them: each Markdown file of "案件材料/解析结果" with its size and modification time.
struct ParsedMaterial {
  std::string name;
  int64_t size = 0;
  int64_t modifiedMs = 0;
};
// One digest of such a listing, whatever its order.
std::string MaterialsStamp(std::vector<ParsedMaterial> materials);

// The stored form, strictly: an unknown key, a wrong type, a text past 400 bytes, an unknown
// redaction type or more parties or identifiers than the caps is "案件脱敏登记已损坏".
json::Value RegisterJSON(const Register& reg);
Result<Register> RegisterFromJSON(const json::Value& v);

}  // namespace vusk::caseregister
