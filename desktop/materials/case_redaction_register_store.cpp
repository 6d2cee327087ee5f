// The register on disk: its file beside the redaction settings (its strict form is the engine's,
// internal/caseregister), the reading of the older pseudonym table a case may still have instead,
// and the register kept as the desktop reads the case.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "desktop/cases/case_private_json.h"
#include "desktop/core/state_file_lock.h"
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

// The words the older detection took into a name after it (林晓燕于, 林晓燕诉, 杭州恒远建材有限公司与):
// a name with one of them after it is the name's fragment, not a party of its own.
constexpr std::string_view kTakenAfter[] = {"于", "诉", "向", "称", "与", "和", "及", "系", "在", "为", "将", "已",
                                            "的", "等", "因", "对", "被", "把", "从", "以", "就", "未", "应", "同",
                                            "跟", "给", "支付", "认为", "主张", "提出", "辩称", "签订", "出具",
                                            "借款", "交付", "起诉", "申请", "上诉", "共同"};

struct olderEntry {
  std::string type, original, pseudonym;
  bool ticked;
  int ordinal;
};

// Whether `e` is another name of the table with a word the older detection took after it.
bool TookAWordAfter(const olderEntry& e, const std::vector<olderEntry>& rows) {
  for (const olderEntry& row : rows) {
    if (row.type != e.type || row.original.size() >= e.original.size() || !e.original.starts_with(row.original)) continue;
    const std::string_view rest = std::string_view(e.original).substr(row.original.size());
    if (std::any_of(std::begin(kTakenAfter), std::end(kTakenAfter), [&](std::string_view w) { return w == rest; })) {
      return true;
    }
  }
  return false;
}

// The rows that are no fragment of another name: none with a word taken after it, and no person
// that is the first characters of a longer name (周国 of 周国栋, a line break cut it). The
// materials' scan finds a real party of such a name again.
std::vector<olderEntry> WithoutFragments(const std::vector<olderEntry>& rows) {
  std::vector<olderEntry> whole;
  for (const olderEntry& e : rows) {
    if (!TookAWordAfter(e, rows)) whole.push_back(e);
  }
  std::vector<olderEntry> out;
  for (const olderEntry& e : whole) {
    const bool cut = e.type == "person_name" && std::any_of(whole.begin(), whole.end(), [&](const olderEntry& o) {
                       return o.type == e.type && o.original.size() > e.original.size() && o.original.starts_with(e.original);
                     });
    if (!cut) out.push_back(e);
  }
  return out;
}

// The table older copies were made with: (type, original) → pseudonym. A party that table split
// into several pseudonyms (a short form, a verb the name took, a cut name) is read as the new detection
// reads it: a name it no longer finds is left out, a short form joins its company, and the
// first pseudonym a party had is the one it keeps.
Result<CaseRedactionRegister> FromPseudonymTable(const json::Value& v) {
  if (!v.is_object() || !v.contains("entries") || !v["entries"].is_array()) return Error::New("化名表无效");
  using entry = olderEntry;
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
  std::vector<entry> still;
  for (const entry& e : entries) {
    reg.counts[e.type] = std::max(reg.counts[e.type], e.ordinal);  // a pseudonym given is never given again
    // Read alone after a party word, the name must come out as itself.
    const caseRedactionDetection d = detectCaseRedactionsWithStatus("被告：" + e.original + "\n");
    if (std::any_of(d.findings.begin(), d.findings.end(),
                    [&](const CaseRedactionFinding& f) { return f.type == e.type && f.original == e.original; })) {
      still.push_back(e);
    }
  }
  for (const entry& e : WithoutFragments(still)) {
    if (CaseRegisterParty* p = reg.partyNamed(e.original)) {
      p->labelled = p->labelled || e.ticked;
      continue;
    }
    CaseRegisterParty& p = reg.addParty(e.type, e.original, kNameFound, e.pseudonym);
    p.labelled = e.ticked;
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

Result<fileutil::UniqueFd> lockCaseRedactionRegisterPinned(const pinnedCaseMaterialRoot& pinned) {
  VUSK_TRY(ensureCasePrivateJSONDirectory(pinned, "案件材料"));
  VUSK_TRY(pinned.validateCurrentPath());
  const Error unsafe = Error::New(std::string(kCaseRedactionRegisterLockUnsafe));
  // Opened through the pinned root without following a link; a FIFO opens at once read-write
  // and is refused as no regular file, a folder fails to open.
  fileutil::UniqueFd dir(::openat(pinned.root(), "案件材料", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return unsafe;
  fileutil::UniqueFd fd(::openat(dir.get(), ".redaction-register.lock",
                                 O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return unsafe;
  if (!lockPkulawStateFile(fd.get()).ok()) return Error::New(std::string(kCaseRedactionRegisterBusy));
  return fd;
}

Status saveCaseRedactionRegisterPinned(const pinnedCaseMaterialRoot& pinned, const CaseRedactionRegister& reg) {
  // Nothing is written that its own reader would refuse.
  const json::Value v = caseRedactionRegisterJSON(reg);
  VUSK_TRY(caseRedactionRegisterFromJSON(v));
  VUSK_TRY(ensureCasePrivateJSONDirectory(pinned, "案件材料"));
  return writeCasePrivateJSONPinned(pinned, kCaseRedactionRegisterFile, kMaxCaseRedactionRegisterBytes, v);
}

}  // namespace vusk::desktop
