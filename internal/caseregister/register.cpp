/*
 * Turns a case's parties and identifiers into the words a guard holds, and does the lookups and
 * additions that fill the register. Names are stored without whitespace by KeptName and compared
 * by their folded text. PartyForms joins a party's recorded names with the shorter ones
 * DerivedNames cuts out of a company's name; the lookup index and Terms both draw on it, so a form
 * that is replaced for a party is also one a lookup knows. The index is built on demand, which
 * means that even a const lookup may write index_.
 */
#include "internal/caseregister/register.h"

#include <algorithm>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/caseregister/forms_of_address.h"
#include "internal/outbound/fold.h"

namespace vusk::caseregister {
namespace {

// Counted in UTF-8 bytes, so a name in Han characters of three bytes may have 133 of them.
constexpr size_t kMaxRegisterText = 400;  // bytes of one name or identifier

bool SameFolded(std::string_view a, std::string_view b) { return outbound::Fold(a) == outbound::Fold(b); }

}  // namespace

// The returned view points into the static map and stays valid after the call. std::less<> lets
// find take the view without building a string.
std::string_view TypeLabel(std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"person_name", "姓名"},      {"id_number", "身份证号"},     {"phone_number", "电话号码"},
      {"email", "电子邮箱"},        {"address", "地址"},           {"bank_account", "银行账号"},
      {"company_name", "单位名称"}, {"license_plate", "车牌号"},   {"case_number", "案号"},
      {"wechat_id", "微信号"},      {"alipay_id", "支付宝账号"},   {"ip_address", "IP 地址"},
      {"credit_code", "统一社会信用代码"}, {"qq_number", "QQ号"}};
  auto it = kLabels.find(type);
  return it == kLabels.end() ? std::string_view() : std::string_view(it->second);
}

// Ordinals count from 1. The range checks also keep zero or a negative number away from kStems and
// the letters; such a number is written in digits. A type other than person_name gets the company
// series.
std::string PartyPseudonym(std::string_view type, int ordinal) {
  static constexpr std::string_view kStems[] = {"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛", "壬", "癸"};
  if (type == "person_name") {
    if (ordinal >= 1 && ordinal <= 10) return "当事人" + std::string(kStems[ordinal - 1]);
    return "当事人" + std::to_string(ordinal);
  }
  if (ordinal >= 1 && ordinal <= 26) return std::string(1, static_cast<char>('A' + ordinal - 1)) + "公司";
  return "公司" + std::to_string(ordinal);
}

std::string KeptName(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto [r, n] = DecodeRune(text, i);
    // At least one byte is consumed, so the loop ends even if decoding reports no width.
    const size_t len = static_cast<size_t>(std::max(1, n));
    // The source bytes are copied as they stand, not encoded again from the rune. Spaces inside a
    // Latin name go as well: "Acme Trading" is kept as "AcmeTrading". 0x3000 is the full-width
    // space.
    if (r != ' ' && r != '\t' && r != '\n' && r != '\r' && r != 0x3000) out.append(text, i, len);
    i += len;
  }
  return out;
}

// ---- lookups and additions ----

const Register::NameIndex& Register::Index() const {
  // Freshness is judged by three counts, not by content: a change that leaves them equal, such as
  // rewriting a name's text in place, keeps the old index. The index holds positions instead of
  // pointers, so it survives a reallocation of the vectors and can be shared by a copy of the
  // register.
  size_t names = 0;
  for (const Party& p : parties) names += p.names.size();
  if (index_ && index_->parties == parties.size() && index_->names == names &&
      index_->identifiers == identifiers.size()) {
    return *index_;
  }
  auto index = std::make_shared<NameIndex>();
  index->parties = parties.size();
  index->names = names;
  index->identifiers = identifiers.size();
  for (size_t i = 0; i < identifiers.size(); ++i) {
    // try_emplace keeps the first entry, so of two identifiers with one type and folded value the
    // earlier is found. The type in the key keeps equal values of different types apart.
    index->byIdentifier.try_emplace(identifiers[i].type + "\n" + outbound::Fold(identifiers[i].value), i);
  }
  for (size_t i = 0; i < parties.size(); ++i) {
    for (const Name& n : parties[i].names) index->byName.try_emplace(outbound::Fold(n.text), i);
  }
  // A derived form only where no party has the name itself.
  for (size_t i = 0; i < parties.size(); ++i) {
    // Needs the finished pass over all recorded names above. If p1 is 杭州恒远建材有限公司, which derives
    // 恒远公司, and p2 is recorded as 恒远公司, a lookup of 恒远公司 gives p2.
    for (const std::string& form : PartyForms(parties[i])) index->byName.try_emplace(outbound::Fold(form), i);
  }
  index_ = std::move(index);
  return *index_;
}

const Party* Register::partyNamed(std::string_view name) const {
  const std::string key = outbound::Fold(name);
  if (key.empty()) return nullptr;
  const NameIndex& index = Index();
  auto it = index.byName.find(key);
  // The pointer leads into parties, so it must not be kept across an addParty, which may move
  // them.
  return it == index.byName.end() ? nullptr : &parties[it->second];
}

Party* Register::partyNamed(std::string_view name) {
  return const_cast<Party*>(std::as_const(*this).partyNamed(name));
}

const Party* Register::party(std::string_view id) const {
  for (const Party& p : parties) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

Party* Register::party(std::string_view id) { return const_cast<Party*>(std::as_const(*this).party(id)); }

const Identifier* Register::identifier(std::string_view type, std::string_view value) const {
  const NameIndex& index = Index();
  auto it = index.byIdentifier.find(std::string(type) + "\n" + outbound::Fold(value));
  return it == index.byIdentifier.end() ? nullptr : &identifiers[it->second];
}

Identifier* Register::identifier(std::string_view type, std::string_view value) {
  return const_cast<Identifier*>(std::as_const(*this).identifier(type, value));
}

// Checks neither for duplicates nor against kMaxCaseRegisterParties; that is the caller's part.
// The returned reference holds until parties next grows or shrinks.
Party& Register::addParty(std::string_view type, std::string_view name, std::string_view source,
                          std::string_view pseudonym) {
  Party p;
  int highest = 0;
  for (const Party& q : parties) {
    // Taking the highest number instead of the list's size avoids a clash after a removal: with p1
    // and p3 left, the next id is p4, not p3.
    if (q.id.size() > 1 && q.id[0] == 'p') highest = std::max(highest, std::atoi(q.id.c_str() + 1));
  }
  p.id = "p" + std::to_string(highest + 1);
  p.type = std::string(type);
  // The counter goes up and not down here, so a removed party's pseudonym is not dealt out again.
  // A type seen for the first time starts from the map's zero and gets 1; a pseudonym handed in
  // leaves the counter alone.
  p.pseudonym = pseudonym.empty() ? PartyPseudonym(type, ++counts[p.type]) : std::string(pseudonym);
  p.names.push_back({KeptName(name), std::string(source)});
  parties.push_back(std::move(p));
  return parties.back();
}

void Register::addName(Party& party, std::string_view name, std::string_view source) {
  const std::string kept = KeptName(name);
  // An empty, overlong or surplus name is dropped without a word to the caller. The length is
  // measured after the whitespace is gone.
  if (kept.empty() || kept.size() > kMaxRegisterText || party.names.size() >= kMaxCaseRegisterNames) return;
  for (const Name& n : party.names) {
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
  // Districts are cut once a listed place has gone before them, so a trade name that merely
  // contains 区 is left whole. 浙江省杭州市西湖区恒远 loses 浙江省, then 杭州市, then 西湖区, and 恒远 stays.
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
    // With no place found, more is false here and continue ends the loop.
    if (more || !placed) continue;
    for (size_t runes = 2; runes <= 3 && !more; ++runes) {
      const size_t bytes = runes * 3;  // Han characters
      for (std::string_view end : {"区", "县"}) {
        // The size test comes first because substr throws past the end. Being strict, it also
        // keeps a district that is all that remains: 上海市闵行区 gives 闵行区.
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

size_t TrailingPlace(std::string_view text) {
  // The longest tail that is places alone; at most eight characters back.
  size_t best = text.size();
  size_t at = text.size();
  for (int k = 0; k < 8 && at > 0; ++k) {
    // Steps back one whole character by skipping UTF-8 continuation bytes (10xxxxxx).
    do --at;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80);
    const std::string_view tail = text.substr(at);
    // A miss does not stop the search, since a longer tail can still be places alone. For 被告浙江杭州市,
    // 市 and 州市 miss, 杭州市 matches, 江杭州市 misses and 浙江杭州市 matches, so the result is 6, the bytes of
    // 被告.
    if (PastPlaces(tail).empty()) best = at;
  }
  return best;
}

std::vector<std::string> DerivedNames(std::string_view type, std::string_view full_name) {
  if (type != "company_name") return {};
  // stem, core and trade_name are views into this string, so it must outlive them unchanged.
  const std::string full = KeptName(full_name);
  std::string_view stem = full, legal_form;
  for (std::string_view form : kLegalForms) {
    // The first match ends the search, which is why the order of kLegalForms counts: with 公司 tried
    // first, 恒远建材有限公司 would leave 恒远建材有限.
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
    // Forms under three characters are left out, so 恒远 alone is not returned. 恒远公司 derives
    // nothing: its stem is too short and the rest equals the full name.
    if (Runes(form) >= 3 && form != full && std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
  };
  add(std::string(stem));                        // 杭州恒远建材
  const std::string_view core = PastPlaces(stem);  // 恒远建材
  // The trade name is what stays once the trades are off its end (恒远 of 恒远建材); a name that
  // is trades alone (北京科技发展有限公司) has no short form people would know it by.
  std::string_view trade_name = core;
  // Trades can be stacked, so the list is tried again from the front after each cut. 科技发展 loses
  // 发展, then equals 科技 and becomes empty.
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
  // The stem added above is still returned: 北京科技发展有限公司 gives 北京科技发展 and nothing else.
  if (Runes(trade_name) < 2) return out;
  add(std::string(core));
  add(std::string(core) + std::string(legal_form));  // 宏达物流有限公司
  add(std::string(core) + "公司");
  if (trade_name != core) add(std::string(trade_name) + "公司");  // 恒远公司
  return out;
}

std::vector<std::string> PartyForms(const Party& party) {
  std::vector<std::string> out;
  auto add = [&](const std::string& form) {
    if (std::none_of(out.begin(), out.end(), [&](const std::string& o) { return SameFolded(o, form); })) out.push_back(form);
  };
  // Recorded names go in before derived ones, so the party's first name stays in front and, of two
  // forms that fold alike, the recorded spelling is kept.
  for (const Name& n : party.names) add(n.text);
  for (const Name& n : party.names) {
    for (const std::string& d : DerivedNames(party.type, n.text)) add(d);
  }
  return out;
}


// ---- what the guard holds ----

bool AddressReachesADoor(std::string_view address) {
  static constexpr std::string_view kDoors[] = {"路", "街", "巷", "弄", "胡同", "村", "组", "号", "室", "楼", "栋",
                                                "幢", "单元", "院", "大厦", "小区", "公寓", "花园", "广场", "苑"};
  const std::string folded = outbound::Fold(address);
  // One digit anywhere is enough. A number written in Han characters, as in 三号, counts through its
  // marker 号 below.
  if (std::any_of(folded.begin(), folded.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return std::any_of(std::begin(kDoors), std::end(kDoors), [&](std::string_view d) { return folded.find(d) != std::string::npos; });
}

std::vector<outbound::Term> Terms(const Register& reg, bool redact_case_numbers) {
  std::vector<outbound::Term> out;
  for (const Party& p : reg.parties) {
    if (!p.selected()) continue;
    for (const std::string& form : PartyForms(p)) out.push_back({form, p.pseudonym});
  }
  for (outbound::Term& t : FormsOfAddress(reg)) out.push_back(std::move(t));
  for (const Identifier& i : reg.identifiers) {
    // For a case number her own choice wins over the setting, and byDefault is not consulted. With
    // redact_case_numbers true, an unticked one still stays out.
    const bool take = i.type == "case_number" ? i.chosen.value_or(redact_case_numbers) : i.selected();
    // The door test applies to a ticked address too.
    if (take && (i.type != "address" || AddressReachesADoor(i.value))) out.push_back({i.value, i.replacement});
  }
  return out;
}

std::string MaterialsStamp(std::vector<ParsedMaterial> materials) {
  std::sort(materials.begin(), materials.end(), [](const ParsedMaterial& a, const ParsedMaterial& b) { return a.name < b.name; });
  std::string listed;
  for (const ParsedMaterial& m : materials) {
    // The separators keep neighbouring fields apart: without them, name "a1" with size 2 and name
    // "a" with size 12 would read alike. As the digest is compared with a recorded one, changing
    // this layout makes registers already stored look behind their materials.
    listed += m.name + '\0' + std::to_string(m.size) + '\0' + std::to_string(m.modifiedMs) + '\n';
  }
  return Sha256Hex(listed);
}

}  // namespace vusk::caseregister
