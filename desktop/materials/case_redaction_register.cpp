#include "desktop/materials/case_redaction_register.h"

#include <algorithm>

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

}  // namespace

std::string caseRegisterName(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto [r, n] = DecodeRune(text, i);
    const size_t len = static_cast<size_t>(std::max(1, n));
    if (r != ' ' && r != '\t' && r != '\n' && r != '\r' && r != 0x3000) out.append(text, i, len);
    i += len;
  }
  return out;
}

namespace {

bool SameFolded(std::string_view a, std::string_view b) { return outbound::Fold(a) == outbound::Fold(b); }

}  // namespace

// ---- lookups and additions ----

const CaseRedactionRegister::nameIndex& CaseRedactionRegister::Index() const {
  size_t names = 0;
  for (const CaseRegisterParty& p : parties) names += p.names.size();
  if (index_ && index_->parties == parties.size() && index_->names == names &&
      index_->identifiers == identifiers.size()) {
    return *index_;
  }
  auto index = std::make_shared<nameIndex>();
  index->parties = parties.size();
  index->names = names;
  index->identifiers = identifiers.size();
  for (size_t i = 0; i < identifiers.size(); ++i) {
    index->byIdentifier.try_emplace(identifiers[i].type + "\n" + outbound::Fold(identifiers[i].value), i);
  }
  for (size_t i = 0; i < parties.size(); ++i) {
    for (const CaseRegisterName& n : parties[i].names) index->byName.try_emplace(outbound::Fold(n.text), i);
  }
  // A derived form only where no party has the name itself.
  for (size_t i = 0; i < parties.size(); ++i) {
    for (const std::string& form : caseRegisterPartyForms(parties[i])) index->byName.try_emplace(outbound::Fold(form), i);
  }
  index_ = std::move(index);
  return *index_;
}

const CaseRegisterParty* CaseRedactionRegister::partyNamed(std::string_view name) const {
  const std::string key = outbound::Fold(name);
  if (key.empty()) return nullptr;
  const nameIndex& index = Index();
  auto it = index.byName.find(key);
  return it == index.byName.end() ? nullptr : &parties[it->second];
}

CaseRegisterParty* CaseRedactionRegister::partyNamed(std::string_view name) {
  return const_cast<CaseRegisterParty*>(std::as_const(*this).partyNamed(name));
}

const CaseRegisterParty* CaseRedactionRegister::party(std::string_view id) const {
  for (const CaseRegisterParty& p : parties) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

CaseRegisterParty* CaseRedactionRegister::party(std::string_view id) {
  return const_cast<CaseRegisterParty*>(std::as_const(*this).party(id));
}

const CaseRegisterIdentifier* CaseRedactionRegister::identifier(std::string_view type, std::string_view value) const {
  const nameIndex& index = Index();
  auto it = index.byIdentifier.find(std::string(type) + "\n" + outbound::Fold(value));
  return it == index.byIdentifier.end() ? nullptr : &identifiers[it->second];
}

CaseRegisterIdentifier* CaseRedactionRegister::identifier(std::string_view type, std::string_view value) {
  return const_cast<CaseRegisterIdentifier*>(std::as_const(*this).identifier(type, value));
}

CaseRegisterParty& CaseRedactionRegister::addParty(std::string_view type, std::string_view name,
                                                   std::string_view source, std::string_view pseudonym) {
  CaseRegisterParty p;
  int highest = 0;
  for (const CaseRegisterParty& q : parties) {
    if (q.id.size() > 1 && q.id[0] == 'p') highest = std::max(highest, std::atoi(q.id.c_str() + 1));
  }
  p.id = "p" + std::to_string(highest + 1);
  p.type = std::string(type);
  if (pseudonym.empty()) {
    p.pseudonym = redactCaseEntity(name, type, ++counts[p.type]);
  } else {
    p.pseudonym = std::string(pseudonym);
  }
  p.names.push_back({Kept(name), std::string(source)});
  parties.push_back(std::move(p));
  return parties.back();
}

void CaseRedactionRegister::addName(CaseRegisterParty& party, std::string_view name, std::string_view source) {
  const std::string kept = Kept(name);
  if (kept.empty() || kept.size() > kMaxRegisterText || party.names.size() >= kMaxCaseRegisterNames) return;
  for (const CaseRegisterName& n : party.names) {
    if (SameFolded(n.text, kept)) return;
  }
  party.names.push_back({kept, std::string(source)});
}

// ---- the forms of a company's name ----

namespace {

// The legal forms a company's name ends with, the longest first.
constexpr std::string_view kLegalForms[] = {"集团股份有限公司", "股份有限公司", "有限责任公司", "集团有限公司",
                                            "有限公司", "股份公司", "集团公司", "公司"};
// A place a name may begin with: the provinces and the cities most companies are named after.
constexpr std::string_view kPlaces[] = {
    "内蒙古", "黑龙江", "北京", "天津", "上海", "重庆", "河北", "山西", "辽宁", "吉林", "江苏", "浙江", "安徽",
    "福建", "江西", "山东", "河南", "湖北", "湖南", "广东", "海南", "四川", "贵州", "云南", "陕西", "甘肃",
    "青海", "台湾", "广西", "西藏", "宁夏", "新疆", "香港", "澳门", "杭州", "宁波", "温州", "嘉兴", "湖州",
    "绍兴", "金华", "衢州", "舟山", "台州", "丽水", "义乌", "南京", "苏州", "无锡", "常州", "镇江", "南通",
    "扬州", "泰州", "盐城", "淮安", "连云港", "徐州", "宿迁", "昆山", "广州", "深圳", "珠海", "佛山", "东莞",
    "中山", "惠州", "江门", "汕头", "湛江", "肇庆", "成都", "武汉", "长沙", "郑州", "西安", "济南", "青岛",
    "烟台", "潍坊", "临沂", "淄博", "威海", "济宁", "合肥", "芜湖", "福州", "厦门", "泉州", "漳州", "南昌",
    "赣州", "昆明", "贵阳", "南宁", "桂林", "柳州", "海口", "三亚", "太原", "大同", "石家庄", "唐山", "保定",
    "廊坊", "邯郸", "沈阳", "大连", "鞍山", "长春", "哈尔滨", "大庆", "呼和浩特", "包头", "兰州", "西宁", "银川",
    "乌鲁木齐", "拉萨", "洛阳", "开封", "宜昌", "襄阳", "株洲", "湘潭", "岳阳", "常德", "衡阳", "绵阳", "宜宾",
    "遵义", "中国"};
constexpr std::string_view kPlaceEnds[] = {"省", "市", "自治区", "区", "县"};
// The trade a name states after its trade name (恒远 建材, 宏达 物流).
constexpr std::string_view kTrades[] = {
    "房地产开发", "房地产", "建筑材料", "建材", "物流", "科技", "贸易", "商贸", "实业", "投资", "置业", "地产", "建设",
    "建筑", "工程", "网络", "信息", "技术", "文化", "传媒", "电子", "机械", "食品", "服装", "餐饮", "咨询", "管理",
    "发展", "控股", "汽车", "医药", "化工", "能源", "环保", "农业", "装饰", "家居", "电器", "设备", "材料", "钢铁",
    "纺织", "印刷", "包装", "酒店", "旅游", "教育", "广告", "金融", "担保", "租赁", "运输", "物业", "服务", "软件",
    "数码", "通信", "电气", "五金", "塑料", "制造", "生物", "新材料", "供应链", "进出口", "国际"};

size_t Runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += static_cast<size_t>(std::max(1, DecodeRune(s, i).second));
  return n;
}

// `name` past the places it begins with (浙江, 杭州市, 西湖区 …): the listed provinces and
// cities, then any district or county of two or three characters after one of them.
std::string_view PastPlaces(std::string_view name) {
  bool placed = false;
  for (bool more = true; more;) {
    more = false;
    for (std::string_view place : kPlaces) {
      if (!name.starts_with(place)) continue;
      name.remove_prefix(place.size());
      for (std::string_view end : kPlaceEnds) {
        if (name.starts_with(end)) {
          name.remove_prefix(end.size());
          break;
        }
      }
      more = placed = true;
      break;
    }
    if (more || !placed) continue;
    for (size_t runes = 2; runes <= 3 && !more; ++runes) {
      const size_t bytes = runes * 3;  // Han characters
      for (std::string_view end : {"区", "县"}) {
        if (name.size() > bytes + end.size() && name.substr(bytes).starts_with(end)) {
          name.remove_prefix(bytes + end.size());
          more = true;
          break;
        }
      }
    }
  }
  return name;
}

}  // namespace

size_t caseRegisterTrailingPlace(std::string_view text) {
  // The longest tail that is places alone; at most eight characters back.
  size_t best = text.size();
  size_t at = text.size();
  for (int k = 0; k < 8 && at > 0; ++k) {
    do --at;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80);
    const std::string_view tail = text.substr(at);
    if (PastPlaces(tail).empty()) best = at;
  }
  return best;
}

std::vector<std::string> caseRegisterDerivedNames(std::string_view type, std::string_view full_name) {
  if (type != "company_name") return {};
  const std::string full = Kept(full_name);
  std::string_view stem = full, legal_form;
  for (std::string_view form : kLegalForms) {
    if (stem.ends_with(form)) {
      stem.remove_suffix(form.size());
      legal_form = form;
      break;
    }
  }
  const bool formed = !legal_form.empty();
  // A branch, a bank or an institution is written in full.
  if (!formed || stem.find("分公司") != std::string_view::npos || stem.find("（") != std::string_view::npos ||
      stem.find("(") != std::string_view::npos) {
    return {};
  }
  std::vector<std::string> out;
  auto add = [&](std::string form) {
    if (Runes(form) >= 3 && form != full && std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
  };
  add(std::string(stem));                        // 杭州恒远建材
  const std::string_view core = PastPlaces(stem);  // 恒远建材
  // The trade name is what stays once the trades are off its end (恒远 of 恒远建材); a name that
  // is trades alone (北京科技发展有限公司) has no short form people would know it by.
  std::string_view trade_name = core;
  for (bool more = true; more;) {
    more = false;
    for (std::string_view trade : kTrades) {
      if (trade_name.size() > trade.size() && trade_name.ends_with(trade)) {
        trade_name.remove_suffix(trade.size());
        more = true;
        break;
      }
      if (trade_name == trade) trade_name = {};
    }
  }
  if (Runes(trade_name) < 2) return out;
  add(std::string(core));
  add(std::string(core) + std::string(legal_form));  // 宏达物流有限公司
  add(std::string(core) + "公司");
  if (trade_name != core) add(std::string(trade_name) + "公司");  // 恒远公司
  return out;
}

std::vector<std::string> caseRegisterPartyForms(const CaseRegisterParty& party) {
  std::vector<std::string> out;
  auto add = [&](const std::string& form) {
    if (std::none_of(out.begin(), out.end(), [&](const std::string& o) { return SameFolded(o, form); })) out.push_back(form);
  };
  for (const CaseRegisterName& n : party.names) add(n.text);
  for (const CaseRegisterName& n : party.names) {
    for (const std::string& d : caseRegisterDerivedNames(party.type, n.text)) add(d);
  }
  return out;
}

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

// ---- what the guard holds ----

bool caseRegisterAddressReachesADoor(std::string_view address) {
  static constexpr std::string_view kDoors[] = {"路", "街", "巷", "弄", "胡同", "村", "组", "号", "室", "楼", "栋",
                                                "幢", "单元", "院", "大厦", "小区", "公寓", "花园", "广场", "苑"};
  const std::string folded = outbound::Fold(address);
  if (std::any_of(folded.begin(), folded.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return std::any_of(std::begin(kDoors), std::end(kDoors), [&](std::string_view d) { return folded.find(d) != std::string::npos; });
}

std::vector<outbound::Term> caseRedactionRegisterTerms(const CaseRedactionRegister& reg, bool redact_case_numbers) {
  std::vector<outbound::Term> out;
  for (const CaseRegisterParty& p : reg.parties) {
    if (!p.selected()) continue;
    for (const std::string& form : caseRegisterPartyForms(p)) out.push_back({form, p.pseudonym});
  }
  for (const CaseRegisterIdentifier& i : reg.identifiers) {
    const bool take = i.type == "case_number" ? i.chosen.value_or(redact_case_numbers) : i.selected();
    if (take && (i.type != "address" || caseRegisterAddressReachesADoor(i.value))) out.push_back({i.value, i.replacement});
  }
  return out;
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
        } else {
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
