#include "desktop/materials/case_materials_redaction_detect.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "desktop/materials/case_materials_redaction_names.h"
#include "desktop/materials/case_redaction_known_names.h"
#include "desktop/materials/case_redaction_layer.h"
#include "desktop/materials/case_redaction_runes.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/outbound/fold.h"
#include "internal/outbound/numbers.h"

namespace vusk::desktop {
namespace {

using namespace redactionrunes;

constexpr size_t kMaxCandidates = 20000;
constexpr size_t kMaxFindings = 5000;
constexpr std::string_view kTrimSet[] = {"：", ":", "，", ",", "。", "；", ";", "、", " ", "\t", "\r", "\n"};

struct detector {
  std::string_view type;
  std::unique_ptr<RE2> pattern;  // none for the names, found word by word
  int group;
  double confidence;
  bool reviewRequired, defaultSelected;
  bool (*validator)(std::string_view);
  int priority;
};

std::unique_ptr<RE2> Compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  return std::make_unique<RE2>(pattern, options);
}

// A date such as 2023年5月10号 is no case number.
bool NotADate(std::string_view text) { return text.find("月") == std::string_view::npos; }

// Compiled on first use and never changed afterwards: RE2 objects are safe to share between threads.
const std::vector<detector>& Detectors() {
  static const std::vector<detector>* table = [] {
    auto* t = new std::vector<detector>();
    auto add = [&](std::string_view type, std::string_view re, int group, double conf, bool review, bool selected,
                   bool (*valid)(std::string_view), int priority) {
      t->push_back({type, Compile(re), group, conf, review, selected, valid, priority});
    };
    add("id_number", R"(\b\d{6}(?:19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dXx]\b)", 0, 0.95, false, true, nullptr, 100);
    add("id_number", R"(\b\d{6}\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}\b)", 0, 0.90, false, true, nullptr, 100);
    add("phone_number", R"(\b1[3-9]\d{9}\b)", 0, 0.95, false, true, nullptr, 90);
    // As people write them: 139 1111 2222, 139-1111-2222, +86 139 1111 2222, +8613911112222.
    add("phone_number", R"((?:\+86[ \-]?|\b86-)?\b1[3-9]\d[ \-]\d{4}[ \-]\d{4}\b)", 0, 0.95, false, true, nullptr, 90);
    add("phone_number", R"(\+86[ \-]?1[3-9]\d{9}\b)", 0, 0.95, false, true, nullptr, 90);
    add("phone_number", R"(\b0\d{2,3}-?\d{7,8}\b)", 0, 0.85, false, true, nullptr, 90);
    add("email", R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)", 0, 0.95, false, true, nullptr, 90);
    add("bank_account", R"(\b\d{16,19}\b)", 0, 0.80, true, true, nullptr, 95);
    // Cards in groups of four (6222 0202 0011 2233 446), and 12 to 25 digits after their label.
    add("bank_account", R"(\b\d{4}(?:[ \-]\d{4}){2,4}(?:[ \-]\d{1,4})?\b)", 0, 0.85, true, true, nullptr, 95);
    add("bank_account", R"((?:账号|帐号|卡号|账户|帐户)[：:]?\s*(\d(?:[ \-]?\d){11,24})\b)", 1, 0.90, true, true, nullptr, 96);
    add("license_plate", "[京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼使领][A-Z][A-Z0-9]{4,5}[A-Z0-9挂学警港澳]", 0, 0.90,
        false, true, nullptr, 85);
    add("ip_address", R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", 0, 0.85, false, true, validCaseRedactionIP, 85);
    add("wechat_id", R"(微信号[：:]\s*([A-Za-z][A-Za-z0-9_\-]{5,19}))", 1, 0.85, false, true, nullptr, 92);
    add("alipay_id", R"(支付宝(?:账号)?[：:]\s*([^\s，。；]+))", 1, 0.97, true, true, nullptr, 98);
    // A PDF's layer spaces the digits from the characters around them: （2024）浙 0105 民初 3456 号.
    add("case_number", R"([（(]\d{4}[）)] ?[\p{Han}0-9]{1,8}(?: ?[\p{Han}0-9]{1,8}){0,4} ?号)", 0, 0.90, true, false, nullptr, 80);
    add("case_number", R"(\d{4}年[\p{Han}0-9]{2,16}号)", 0, 0.85, true, false, NotADate, 80);
    // Without the year's brackets, as lawyers and case names write it: 京0105民初6789号.
    add("case_number",
        R"((?:(?:19|20)\d{2})?[京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼兵最]\d{1,6}[民刑行执破赔知商认财司送清强协]\p{Han}{0,3}\d{1,6}号)",
        0, 0.80, true, false, nullptr, 80);
    // The marker, its colon (none: a place must follow, as in "住北京市…"), the address.
    // A line of the text layer may break inside the address ("…1单⏎元502室"): its tail is taken
    // when it is short and ends as an address ends.
    add("address",
        R"((住址|住所地|住所|户籍所在地|户籍地|经常居住地|居住地|联系地址|地址|住)([：:]?)\s*([^\n，。；,;]{4,80}(?:\n[^\n，。；,;：:、（()]{1,24}[室号楼栋层座院组村户])?))",
        3, 0.75, true, true, nullptr, 10);
    // A street address without its marker, as a table's cell or a list gives it: a city, its
    // district, the road and the number.
    add("address",
        R"((?:\p{Han}{2,8}(?:省|自治区))?\p{Han}{2,8}市\p{Han}{2,8}?(?:区|县|市)[\p{Han}\d]{1,16}?(?:路|街|大道|巷|弄)\d{1,5}(?:号|弄)(?:[\p{Han}\d]{0,16}(?:室|楼|栋|单元|幢|座))?)",
        0, 0.70, true, true, nullptr, 10);
    add("company_name",
        R"([\p{Han}A-Za-z0-9（）()·]{2,40}(?:股份有限公司|有限责任公司|集团有限公司|律师事务所|会计师事务所|合伙企业|有限公司|集团公司|事务所|研究院|委员会|协会|银行|支行|分行|公司|集团|中心))",
        0, 0.88, true, true, nullptr, 70);
    return t;
  }();
  return *table;
}

// An institution that is no party (the LPR's 全国银行间同业拆借中心, the bank of an account, a
// law firm) is only offered; after a party word it is a party company like any other.
const detector kInstitution{"company_name", nullptr, 0, 0.60, true, false, nullptr, 70};
constexpr std::string_view kInstitutionEnds[] = {"银行", "支行", "分行", "中心", "委员会", "协会", "研究院", "事务所"};

// The names of persons: ticked when they stand labelled as a party, only offered when met in
// running text alone.
const detector kLabelledName{"person_name", nullptr, 0, 0.82, true, true, nullptr, 60};
const detector kRunningName{"person_name", nullptr, 0, 0.60, true, false, nullptr, 60};

// Leading punctuation and party words before a company's name.
std::pair<std::string_view, size_t> TrimCompany(std::string_view s, size_t start) {
  static constexpr std::string_view kWords[] = {"被上诉人", "被申请人", "申请执行人", "被执行人", "上诉人", "申请人",
                                               "第三人",   "原告",     "被告",       "甲方",     "乙方",   "丙方",
                                               "丁方",     "出借人",   "借款人",     "担保人",   "保证人", "出租人",
                                               "承租人",   "委托人",   "受托人",     "与",       "和",     "及"};
  for (;;) {
    for (bool trimmed = true; trimmed;) {
      trimmed = false;
      for (std::string_view p : kTrimSet) {
        if (s.starts_with(p)) {
          s.remove_prefix(p.size());
          start += p.size();
          trimmed = true;
        }
      }
    }
    bool matched = false;
    for (std::string_view w : kWords) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        start += w.size();
        matched = true;
        break;
      }
    }
    if (!matched) return {s, start};
  }
}

std::string_view TrimAddress(std::string_view s) {
  static constexpr std::string_view kMarkers[] = {"联系电话", "联系手机", "手机号", "手机",     "电话",   "身份证号",
                                                 "身份证",   "银行账号", "银行卡号", "银行账户", "邮箱",   "电子邮箱",
                                                 "微信号",   "支付宝",   "IP",       "案号"};
  size_t cut = s.size();
  for (std::string_view m : kMarkers) cut = std::min(cut, s.find(m));
  s = s.substr(0, cut);
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::string_view p : kTrimSet) {
      if (s.ends_with(p)) {
        s.remove_suffix(p.size());
        trimmed = true;
      }
    }
  }
  return s;
}

// Where an address found without its marker begins: past the sentence's words before its city.
size_t BareAddressStart(std::string_view address) {
  static constexpr std::string_view kLeads[] = {"前往", "来到", "位于", "住在", "到达", "赶到", "赶往", "去往", "陪同", "居住",
                                                "在", "于", "至", "到", "往", "住", "址"};
  const size_t city = std::min(address.find("市"), address.find("省"));
  size_t start = 0;
  for (std::string_view lead : kLeads) {
    const size_t at = address.substr(0, city == std::string_view::npos ? address.size() : city).rfind(lead);
    if (at != std::string_view::npos) start = std::max(start, at + lead.size());
  }
  return start;
}

// Whether a party word (with its colon) stands right before `pos`: 被告A公司, 原告：B银行.
bool AfterPartyWord(std::string_view text, size_t pos) {
  std::string_view before = text.substr(0, pos);
  for (std::string_view colon : {"：", ":"}) {
    if (before.ends_with(colon)) before.remove_suffix(colon.size());
  }
  const std::string_view tail = LastRunes(before, 7);
  for (size_t i = 0; i < tail.size(); i += RuneLen(static_cast<unsigned char>(tail[i]))) {
    if (caseRedactionPartyWordAt(tail, i) == tail.size() - i) return true;
  }
  return false;
}

struct candidate {
  std::string_view type;
  std::string_view original;
  size_t start, end;
  const detector* d;
  // A person's or company's: the name of its party (a short form's full name); none: itself.
  std::string owner;
};

// A name the register or this text knows, found again wherever it stands: above the patterns,
// so a known party is found whole (not "前往恒远公司", not "恒远建材" inside its full name).
const detector kKnownParty{"", nullptr, 0, 0.82, true, true, nullptr, 75};
const detector kKnownOffered{"", nullptr, 0, 0.60, true, false, nullptr, 75};
const detector kKnownCompanyParty{"company_name", nullptr, 0, 0.88, true, true, nullptr, 75};

// The identifiers the guard knows (outbound/numbers.h), each as the detector of its type.
const detector& NumberDetector(std::string_view kind) {
  static const detector kId{"id_number", nullptr, 0, 0.95, false, true, nullptr, 100};
  static const detector kPhone{"phone_number", nullptr, 0, 0.95, false, true, nullptr, 90};
  static const detector kCredit{"credit_code", nullptr, 0, 0.95, false, true, nullptr, 99};
  static const detector kAccount{"bank_account", nullptr, 0, 0.85, true, true, nullptr, 95};
  static const detector kEmail{"email", nullptr, 0, 0.95, false, true, nullptr, 90};
  static const detector kPlate{"license_plate", nullptr, 0, 0.90, false, true, nullptr, 85};
  static const detector kQQ{"qq_number", nullptr, 0, 0.90, false, true, nullptr, 92};
  static const detector kWeChat{"wechat_id", nullptr, 0, 0.85, false, true, nullptr, 92};
  for (const detector* d : {&kId, &kPhone, &kCredit, &kAccount, &kEmail, &kPlate, &kQQ, &kWeChat}) {
    if (d->type == kind) return *d;
  }
  return kAccount;
}

}  // namespace

namespace {

// The line `pos` stands on, as the byte its line starts at.
size_t LineOf(std::string_view text, size_t pos) {
  const size_t nl = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

// Every name the register holds and every party this text names (with the short forms it
// defines and the forms its companies derive), found wherever they stand.
void AddKnownNames(std::string_view text, const CaseRedactionRegister* reg, std::vector<candidate>& found,
                   bool& truncated) {
  struct owner {
    std::string name;
    std::string_view type;
    bool byDefault;
    bool company;
  };
  std::vector<owner> owners;
  std::vector<caseRedactionKnownName> names;
  auto type_of = [](std::string_view t) -> std::string_view { return t == "company_name" ? "company_name" : "person_name"; };
  if (reg) {
    for (const CaseRegisterParty& p : reg->parties) {
      owners.push_back({p.names.front().text, type_of(p.type), p.labelled, p.type == "company_name"});
      for (const std::string& form : caseRegisterPartyForms(p)) names.push_back({form, owners.size() - 1});
    }
  }
  std::map<std::string, size_t> own;  // folded name of a party this text names → owners
  auto owner_of = [&](const candidate& c) -> std::optional<size_t> {
    const std::string name = caseRegisterName(c.original);
    if (reg && reg->partyNamed(name)) return std::nullopt;  // the register knows it already
    auto [it, first] = own.try_emplace(outbound::Fold(name), owners.size());
    if (first) {
      owners.push_back({name, type_of(c.type), c.d->defaultSelected, c.type == "company_name"});
      names.push_back({name, it->second});
      for (const std::string& d : caseRegisterDerivedNames(c.type, name)) names.push_back({d, it->second});
    } else {
      owners[it->second].byDefault = owners[it->second].byDefault || c.d->defaultSelected;
    }
    return it->second;
  };
  const size_t before = found.size();
  std::map<size_t, size_t> owner_ending;  // where a party's name ends → owners
  for (size_t i = 0; i < before; ++i) {
    if (found[i].type != "person_name" && found[i].type != "company_name") continue;
    if (const std::optional<size_t> o = owner_of(found[i])) owner_ending[found[i].end] = *o;
  }
  // "（以下简称恒远公司）" right after a name this text gives the party: one more of its names.
  // The short form standing alone elsewhere in the text ("原告瑞丰公司的代理人") is the same
  // party, not one of its own (nor is a party the register met by that form alone before):
  // `same` sends its owner to the defined one.
  std::map<std::string, size_t> defined;  // folded short form → owners
  for (const caseRedactionAlias& a : findCaseRedactionAliases(text)) {
    size_t end = a.ownerEnd;
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n')) --end;
    const std::string alias(text.substr(a.start, a.end - a.start));
    auto it = owner_ending.find(end);
    if (it != owner_ending.end()) {
      names.push_back({alias, it->second});
      defined.try_emplace(outbound::Fold(alias), it->second);
    } else if (reg) {
      // After a name the register knows: the short form joins that party.
      for (size_t k = 0; k < found.size(); ++k) {
        if (found[k].end != end) continue;
        if (const CaseRegisterParty* p = reg->partyNamed(caseRegisterName(found[k].original))) {
          owners.push_back({p->names.front().text, type_of(p->type), p->labelled, p->type == "company_name"});
          names.push_back({alias, owners.size() - 1});
          defined.try_emplace(outbound::Fold(alias), owners.size() - 1);
          break;
        }
      }
    }
  }
  std::vector<size_t> same(owners.size());
  for (size_t i = 0; i < same.size(); ++i) {
    same[i] = i;
    if (auto d = defined.find(outbound::Fold(owners[i].name)); d != defined.end() && d->second != i) {
      same[i] = d->second;
      owners[d->second].byDefault = owners[d->second].byDefault || owners[i].byDefault;
    }
  }
  if (names.empty()) return;
  const size_t budget = kMaxCandidates > found.size() ? kMaxCandidates - found.size() : 0;
  const std::vector<caseRedactionKnownSpan> spans = findCaseRedactionKnownNames(text, names, budget);
  if (spans.size() == budget) truncated = true;
  for (const caseRedactionKnownSpan& s : spans) {
    const owner& o = owners[same[names[s.name].owner]];
    if (o.company && caseRedactionTitleName(text, s.start, s.end)) continue;
    const detector* d = !o.byDefault ? &kKnownOffered : o.company ? &kKnownCompanyParty : &kKnownParty;
    found.push_back({o.type, text.substr(s.start, s.end - s.start), s.start, s.end, d, o.name});
  }
}

// The names and forms of the register's companies: a match that ends with one is that party,
// whatever words of the sentence the pattern took before it.
std::unordered_set<std::string> RegisterCompanyForms(const CaseRedactionRegister* reg) {
  std::unordered_set<std::string> out;
  if (reg == nullptr) return out;
  for (const CaseRegisterParty& p : reg->parties) {
    if (p.type != "company_name") continue;
    for (std::string& form : caseRegisterPartyForms(p)) out.insert(std::move(form));
  }
  return out;
}

// Where in `name` the longest register form it ends with begins, unless only places stand
// before it ("上海华信公司" is a way of writing the party, whole); 0 for none.
size_t KnownCompanyTail(std::string_view name, const std::unordered_set<std::string>& forms) {
  if (forms.empty()) return 0;
  for (size_t at = 0; at < name.size(); at += RuneLen(static_cast<unsigned char>(name[at]))) {
    if (at == 0 || !forms.count(std::string(name.substr(at)))) continue;
    return caseRegisterTrailingPlace(name.substr(0, at)) == 0 ? 0 : at;
  }
  return 0;
}

// The company pattern's matches, cut to the names they hold: the sentence's words before the
// name are left out, a list ("甲公司和乙公司") is two names, a short-form definition ends the
// name before it, a title is no name at all, and a match that ends with a company the
// register knows is that company.
void CompanyCandidates(std::string_view text, const detector& d, const CaseRedactionRegister* reg,
                       std::vector<candidate>& found, size_t budget, bool& truncated) {
  const std::unordered_set<std::string> known = RegisterCompanyForms(reg);
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece match;
  size_t matches = 0;
  for (size_t pos = 0; matches < budget && pos < text.size() &&
                       d.pattern->Match(whole, pos, text.size(), RE2::UNANCHORED, &match, 1);) {
    ++matches;
    size_t start = static_cast<size_t>(match.data() - text.data());
    std::string_view original(match.data(), match.size());
    pos = start + original.size();
    // "杭州恒远建材有限公司（以下简称恒远公司）": the name ends before its definition, and the
    // short form is read on from there.
    if (const size_t def = caseRedactionDefinitionAt(original, 0); def != std::string_view::npos) {
      pos = start + caseRedactionDefinitionEnd(original, def);
      original = original.substr(0, def);
    }
    // "第三人浙江⏎宏达物流有限公司": a place that ends the line before is the name's beginning.
    if (start > 0 && text[start - 1] == '\n') {
      const size_t line = LineOf(text, start - 1);
      const std::string_view before = text.substr(line, start - 1 - line);
      const size_t place = caseRegisterTrailingPlace(before);
      if (place < before.size()) {
        original = text.substr(line + place, start + original.size() - line - place);
        start = line + place;
      }
    }
    if (const size_t joint = caseRedactionCompanyListEnd(original); joint < original.size()) {
      original = original.substr(0, joint);
      pos = start + joint;
    }
    // The cut at the sentence first ("判令被告…" must not leave "告…"), then the party words
    // and punctuation, again until nothing changes.
    for (size_t before = std::string_view::npos; before != original.size();) {
      before = original.size();
      const size_t cut = caseRedactionCompanyStart(original);
      original.remove_prefix(cut);
      start += cut;
      std::tie(original, start) = TrimCompany(original, start);
    }
    if (const size_t tail = KnownCompanyTail(original, known); tail > 0) {
      original.remove_prefix(tail);
      start += tail;
    }
    if (RuneCount(original) < 3 || caseRedactionGenericCompany(original) ||
        caseRedactionTitleName(text, start, start + original.size())) {
      continue;
    }
    const bool institution = std::any_of(std::begin(kInstitutionEnds), std::end(kInstitutionEnds),
                                         [&](std::string_view e) { return original.ends_with(e); });
    const detector* as = institution && !AfterPartyWord(text, start) ? &kInstitution : &d;
    found.push_back({d.type, original, start, start + original.size(), as, {}});
  }
  if (matches == budget) truncated = true;
}

caseRedactionDetection Detect(std::string_view text, const CaseRedactionRegister* reg) {
  caseRedactionDetection out;
  std::vector<candidate> found;
  for (const detector& d : Detectors()) {
    if (found.size() >= kMaxCandidates) {
      out.truncated = true;
      break;
    }
    const size_t budget = kMaxCandidates - found.size();
    if (d.type == "company_name") {
      CompanyCandidates(text, d, reg, found, budget, out.truncated);
      continue;
    }
    size_t matches = 0, pos = 0;
    std::array<re2::StringPiece, 4> groups;
    const re2::StringPiece whole(text.data(), text.size());
    while (matches < budget && pos <= text.size() &&
           d.pattern->Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), groups.size())) {
      ++matches;
      const size_t match_end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
      pos = groups[0].empty() ? match_end + 1 : match_end;
      const re2::StringPiece g = groups[d.group];
      if (g.data() == nullptr) continue;
      std::string_view original(g.data(), g.size());
      size_t start = static_cast<size_t>(g.data() - text.data());
      if (d.validator && !d.validator(original)) continue;
      if (d.type == "address" && d.group == 0) {
        // The words of the sentence before the city are no part of the address ("前往杭州市…").
        const size_t cut = BareAddressStart(original);
        original.remove_prefix(cut);
        start += cut;
        if (RuneCount(original) < 6) continue;
      } else if (d.type == "address") {
        if (groups[2].empty()) {
          // Running text: only a place after the marker, and only up to the sentence's "的".
          const std::optional<size_t> place = caseRedactionPlaceStart(original);
          if (!place) continue;
          original.remove_prefix(*place);
          start += *place;
          original = original.substr(0, original.find("的"));
        }
        original = TrimAddress(original);
        if (RuneCount(TrimWhite(original)) < 4) continue;
      }
      found.push_back({d.type, original, start, start + original.size(), &d, {}});
    }
    if (matches == budget) out.truncated = true;
  }
  // The forms the guard knows too: credit codes, bracketed landlines, spaced numbers, QQ.
  for (const outbound::NumberSpan& n : outbound::FindIdentifyingNumbers(text)) {
    if (found.size() >= kMaxCandidates) {
      out.truncated = true;
      break;
    }
    const detector& d = NumberDetector(n.kind);
    found.push_back({d.type, text.substr(n.start, n.end - n.start), n.start, n.end, &d, {}});
  }
  std::vector<std::string> known_persons;
  if (reg) {
    for (const CaseRegisterParty& p : reg->parties) {
      if (p.type == "person_name" && p.labelled) {
        for (const CaseRegisterName& n : p.names) known_persons.push_back(n.text);
      }
    }
  }
  if (found.size() < kMaxCandidates) {
    const size_t budget = kMaxCandidates - found.size();
    const std::vector<caseRedactionNameSpan> names = findCaseRedactionNames(text, budget, known_persons);
    for (const caseRedactionNameSpan& n : names) {
      found.push_back({"person_name", text.substr(n.start, n.end - n.start), n.start, n.end,
                       n.labelled ? &kLabelledName : &kRunningName, {}});
    }
    if (names.size() == budget) out.truncated = true;
  } else {
    out.truncated = true;
  }
  AddKnownNames(text, reg, found, out.truncated);

  // Strongest first, each kept unless it overlaps one already kept: a candidate is dropped only
  // for a finding that stays, never for one that was itself replaced later.
  std::vector<size_t> order(found.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const candidate &x = found[a], &y = found[b];
    if (x.d->priority != y.d->priority) return x.d->priority > y.d->priority;
    if (x.d->confidence != y.d->confidence) return x.d->confidence > y.d->confidence;
    if (x.start != y.start) return x.start < y.start;
    return x.end - x.start > y.end - y.start;
  });
  std::map<size_t, const candidate*> kept;  // by start; spans never overlap
  for (size_t i : order) {
    const candidate& c = found[i];
    auto next = kept.lower_bound(c.start);
    if (next != kept.end() && next->second->start < c.end) continue;
    if (next != kept.begin() && std::prev(next)->second->end > c.start) continue;
    kept.emplace(c.start, &c);
    if (kept.size() == kMaxFindings) {
      out.truncated = true;
      break;
    }
  }

  std::map<std::string, int> counts = reg ? reg->counts : std::map<std::string, int>{};
  std::map<std::pair<std::string, std::string>, std::string> replacements;  // (type, folded owner) → pseudonym
  std::string line_party;  // the party last named on the current line
  size_t line_party_line = std::string_view::npos;
  for (const auto& [start, c] : kept) {
    CaseRedactionFinding f;
    f.type = std::string(c->type);
    f.original = std::string(c->original);
    const bool party_type = f.type == "person_name" || f.type == "company_name";
    const CaseRegisterParty* party = nullptr;
    const CaseRegisterIdentifier* known = nullptr;
    if (party_type) {
      f.partyName = c->owner.empty() ? caseRegisterName(c->original) : c->owner;
      party = reg ? reg->partyNamed(f.partyName) : nullptr;
      if (party) {
        f.redacted = party->pseudonym;
      } else {
        auto [it, first] = replacements.try_emplace({f.type, outbound::Fold(f.partyName)});
        if (first) it->second = redactCaseEntity(f.partyName, c->type, ++counts[f.type]);
        f.redacted = it->second;
      }
      line_party = f.partyName;
      line_party_line = LineOf(text, c->start);
    } else {
      f.redacted = redactCaseEntity(c->original, c->type, 0);
      known = reg ? reg->identifier(f.type, caseRegisterName(c->original)) : nullptr;
      // Found on a party's line ("原告：林晓燕，身份证号…，电话…"): that party's.
      if (line_party_line != std::string_view::npos && LineOf(text, c->start) == line_party_line) f.partyName = line_party;
    }
    f.id = f.type + "-" +
           caseRedactionSHA256(f.type + ":" + std::to_string(c->start) + ":" + std::to_string(c->end) + ":" +
                               std::string(c->original))
               .substr(0, 12);
    f.typeLabel = std::string(caseRedactionTypeLabel(c->type));
    f.context = caseRedactionContext(text, c->start, c->end);
    f.confidence = c->d->confidence;
    f.reviewRequired = c->d->reviewRequired;
    f.byDefault = c->d->defaultSelected || (party && party->labelled);
    f.defaultSelected = party ? party->chosen.value_or(f.byDefault)
                        : known ? known->chosen.value_or(f.byDefault)
                                : f.byDefault;
    f.Start = c->start;
    f.End = c->end;
    out.findings.push_back(std::move(f));
  }
  out.ordinals = std::move(counts);
  return out;
}

// Detection over `text` with the line breaks `joins` picks taken out; each finding spans the
// original's bytes, breaks included.
caseRedactionDetection DetectJoined(std::string_view text, const CaseRedactionRegister* table,
                                    const std::vector<bool>& joins) {
  std::string joined;
  std::vector<size_t> origin;  // the text's offset of each byte of `joined`, and its end
  joined.reserve(text.size());
  origin.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (joins[i]) continue;
    joined.push_back(text[i]);
    origin.push_back(i);
  }
  origin.push_back(text.size());
  if (joined.size() == text.size()) return Detect(text, table);
  caseRedactionDetection d = Detect(joined, table);
  for (CaseRedactionFinding& f : d.findings) {
    const size_t start = origin[f.Start], end = f.End > f.Start ? origin[f.End - 1] + 1 : start;
    f.Start = start;
    f.End = end;
    f.original = std::string(text.substr(start, end - start));
    f.context = caseRedactionContext(text, start, end);
  }
  return d;
}

}  // namespace

caseRedactionDetection detectCaseRedactionsWithStatus(std::string_view text, const CaseRedactionRegister* table) {
  return DetectJoined(text, table, caseRedactionLayerJoins(text));
}

}  // namespace vusk::desktop
