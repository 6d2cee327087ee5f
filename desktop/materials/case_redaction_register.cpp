#include "desktop/materials/case_redaction_register.h"

#include <algorithm>
#include <set>

#include "desktop/materials/case_materials_redaction_detect.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/outbound/fold.h"

namespace vusk::desktop {
namespace {

constexpr size_t kMaxRegisterText = 400;  // bytes of one name or identifier

size_t RuneAt(std::string_view s, size_t i) { return static_cast<size_t>(std::max(1, DecodeRune(s, i).second)); }

bool PartyType(std::string_view type) { return type == "person_name" || type == "company_name"; }

std::string Kept(std::string_view text) { return caseRegisterName(text); }

bool SameFolded(std::string_view a, std::string_view b) { return outbound::Fold(a) == outbound::Fold(b); }

}  // namespace

// ---- the case's own name ----

namespace {

// What a case's name says after its parties, set off by a space ("周杰 房屋租赁合同纠纷",
// "刘德华 劳动争议"): its cause, never a party. A part that begins with one of these is left out.
constexpr std::string_view kCauseWords[] = {
    "离婚", "婚姻", "继承", "遗嘱", "抚养", "赡养", "扶养", "析产", "同居", "劳动", "劳务", "工伤", "人事", "买卖",
    "借款", "借贷", "民间", "金融", "合同", "协议", "租赁", "房屋", "房产", "商品房", "物业", "建设", "建筑", "装饰",
    "装修", "承揽", "承包", "运输", "保险", "保证", "担保", "抵押", "质押", "债权", "债务", "欠款", "货款", "工程",
    "工资", "股权", "股东", "公司", "合伙", "破产", "清算", "执行", "仲裁", "诉讼", "起诉", "上诉", "申诉", "再审",
    "一审", "二审", "申请", "异议", "复议", "行政", "刑事", "民事", "侵权", "侵害", "损害", "赔偿", "追偿", "返还",
    "不当", "名誉", "肖像", "隐私", "人格", "生命", "健康", "交通", "机动车", "医疗", "产品", "商标", "专利", "著作",
    "知识产权", "不正当", "垄断", "票据", "证券", "期货", "信托", "融资", "网络", "服务", "委托", "居间", "中介",
    "咨询", "顾问", "法律", "案件", "一案", "纠纷", "争议", "确认", "撤销", "解除", "相邻", "土地", "宅基地", "拆迁",
    "征收", "补偿", "辩护", "取保", "盗窃", "诈骗", "故意", "危险", "合规", "尽调", "尽职调查", "并购", "投资"};

// `name` without the parts, between spaces, that say its cause.
std::string WithoutCause(std::string_view name) {
  std::string out;
  for (size_t pos = 0; pos < name.size();) {
    size_t end = pos;
    while (end < name.size() && name[end] != ' ' && !name.substr(end).starts_with("\u3000")) end += RuneAt(name, end);
    const std::string_view part = name.substr(pos, end - pos);
    const bool cause = std::any_of(std::begin(kCauseWords), std::end(kCauseWords),
                                   [&](std::string_view w) { return part.starts_with(w); });
    if (!cause) out += std::string(part) + " ";
    pos = end < name.size() ? end + RuneAt(name, end) : end;
  }
  return out;
}

}  // namespace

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
  name = WithoutCause(name);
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

namespace {

int IdNumber(std::string_view id) { return id.size() > 1 ? std::atoi(std::string(id.substr(1)).c_str()) : 0; }

// The party `from` as one more of the names of the party `into`: its names, its identifiers
// and her choice go there, its pseudonym is no longer given. `into` afterwards.
CaseRegisterParty* MergeParty(CaseRedactionRegister& reg, const std::string& into_id, const std::string& from_id) {
  CaseRegisterParty from = *reg.party(from_id);
  std::erase_if(reg.parties, [&](const CaseRegisterParty& q) { return q.id == from_id; });
  CaseRegisterParty* into = reg.party(into_id);
  for (const CaseRegisterName& n : from.names) reg.addName(*into, n.text, n.source == kNameFound ? kNameDefined : n.source);
  for (CaseRegisterIdentifier& i : reg.identifiers) {
    if (i.party == from_id) i.party = into_id;
  }
  into->labelled = into->labelled || from.labelled;
  if (!into->chosen) into->chosen = from.chosen;
  return into;
}

}  // namespace

void feedCaseRedactionRegister(CaseRedactionRegister& reg, const caseRedactionDetection& d) {
  // A form of address found (林姐) is the party's by its surname, no name it goes by.
  std::set<std::string> addressed;
  for (const outbound::Term& t : caseRegisterFormsOfAddress(reg)) addressed.insert(t.text);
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
      // An earlier material that used the short form alone made it a party of its own: that
      // party is this one.
      if (CaseRegisterParty* q = reg.partyNamed(f.original); q != p) {
        if (q != nullptr && q->type == p->type && !SameFolded(f.original, owner)) {
          // The older of the two stays, so the copies made with it keep their pseudonym; it is
          // known by the full name from now on.
          p = IdNumber(q->id) < IdNumber(p->id) ? MergeParty(reg, q->id, p->id) : MergeParty(reg, p->id, q->id);
          auto full = std::find_if(p->names.begin(), p->names.end(), [&](const CaseRegisterName& n) { return SameFolded(n.text, owner); });
          if (full != p->names.end()) std::rotate(p->names.begin(), full, full + 1);
        } else if (!addressed.count(f.original)) {
          reg.addName(*p, f.original, kNameDefined);
        }
      }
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
