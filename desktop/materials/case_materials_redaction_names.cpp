#include "desktop/materials/case_materials_redaction_names.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "desktop/materials/case_redaction_register.h"
#include "internal/base/format.h"

namespace vusk::desktop {
namespace {

// The words that name a party in pleadings, judgments and contracts. A word that begins another
// one comes after it (被告人 before 被告), so the longer is taken.
constexpr std::string_view kPartyWords[] = {
    "委托诉讼代理人", "诉讼代理人", "法定代表人", "原审第三人", "犯罪嫌疑人", "申请执行人", "被上诉人", "被申请人", "被执行人",
    "原审原告", "原审被告", "反诉原告", "反诉被告", "抵押权人", "被告人", "被害人", "辩护人", "上诉人", "申请人", "第三人",
    "委托人", "受托人", "代理人", "负责人", "联系人", "出借人", "借款人", "担保人", "保证人", "抵押人", "出质人", "质权人",
    "债权人", "债务人", "出租人", "承租人", "出卖人", "买受人", "发包人", "承包人", "具状人", "答辩人", "证人", "原告",
    "被告", "甲方", "乙方", "丙方", "丁方", "卖方", "买方", "姓名"};

// The people around a party in running text ("仓库管理员刘志强", "被告的司机王某"): a name after
// them is offered, never ticked unless a colon labels it.
constexpr std::string_view kRunningWords[] = {
    "朋友", "同事", "妻子", "丈夫", "儿子", "女儿", "父亲", "母亲", "员工", "司机", "管理员", "会计", "出纳", "经办人",
    "财务", "经理", "主管", "业务员", "职员", "工作人员", "保安", "店长", "老板", "股东", "监事", "董事长", "董事",
    "邻居", "亲戚", "哥哥", "姐姐", "弟弟", "妹妹", "前妻", "前夫", "房东", "租客", "中介", "介绍人", "见证人",
    "收货人", "送货人", "签收人", "联络人", "对接人", "厨师", "店员", "客户", "同学", "表哥", "表姐", "表弟", "表妹"};

// Words of the sentence a name never begins with and stops before: verbs and nouns of claims,
// amounts and dates, and the particles around a name in running text.
constexpr std::string_view kSentenceWords[] = {
    "偿还", "支付", "给付", "返还", "归还", "赔偿", "承担", "负担", "共同", "连带", "应当", "诉称", "辩称", "述称", "认为",
    "主张", "要求", "请求", "同意", "确认", "提供", "提出", "签订", "签署", "订立", "出具", "借款", "还款", "付款", "贷款",
    "欠款", "收款", "收到", "交付", "转账", "汇款", "到期", "逾期", "多次", "拒不", "拒绝", "之间", "作为", "属于", "名下",
    "本人", "按照", "依据", "根据", "期间", "当日", "当天", "次日", "一方", "双方", "各方", "方面", "履行", "违约", "解除",
    "终止", "继续", "尚未", "尚欠", "一次性", "分期", "之日", "起诉", "上诉", "申请", "提起", "不服", "到庭", "出庭", "缺席",
    "经营", "购买", "出售", "租赁", "使用", "占用", "侵占", "持有", "享有", "具有", "负责", "承诺", "保证", "担保", "抵押",
    "质押", "约定", "协商", "通知", "催讨", "催收", "催告", "明知", "知道", "以下", "以上", "如下", "代理", "委托", "答辩",
    "陈述", "提交", "举证", "质证", "金额", "余额", "范围", "任何", "关于", "包括", "全部", "部分", "单位", "明确", "时间",
    "文件", "严重", "钱款", "陆续", "成立", "安排", "自行", "自愿", "亲自", "本金", "利息", "款项", "人民币", "公司", "没有",
    "介绍", "证明", "联系", "作证", "当时", "当即", "当场", "当面", "当庭", "随后", "随即", "一直", "一同", "一起",
    "尽快", "马上", "立即", "立刻", "及时", "赶紧", "安排", "处理", "签字", "签名", "签收", "收货", "送货", "提货", "发货", "开具", "经手", "办理", "核对", "记账", "在场", "出面",
    "表示", "告诉", "亦", "还", "再", "就", "才", "便",
    "已经", "曾经", "只是", "但是", "并且", "以及", "或者", "因此", "所以", "如果", "虽然", "对于", "由于", "鉴于", "为了",
    "是否", "能否", "可以", "不能", "无法", "必须", "需要", "民间", "借贷", "纠纷", "一案", "合同", "买卖", "劳动", "离婚",
    "婚姻", "侵权", "股权", "房屋", "机动车", "交通", "服务", "建设", "工程", "保险", "应", "未", "仍", "于", "的", "诉", "向", "与", "和", "及", "或",
    "在", "对", "就", "因", "为", "是", "系", "以", "由", "经", "按", "自", "从", "至", "到", "被", "把", "给", "并", "也",
    "又", "均", "即", "等", "不", "无", "有", "所", "其", "该", "此", "后", "前", "时", "已", "曾", "将", "称", "借", "欠",
    "付", "还", "收", "了", "着", "过", "都", "却", "但", "而", "则"};

// What joins the names of a party list.
constexpr std::string_view kListJoints[] = {"、", "和", "及", "与"};

// Characters that never stand in a person's name in these documents.
constexpr std::string_view kNeverInName = "的了是不元款币费息号条第该其此之所们这那或若被把据称系并却但则";

// The surnames of nearly every Chinese person, single and compound.
constexpr std::string_view kSurnames =
    "王李张刘陈杨黄赵吴周徐孙马朱胡郭何高林罗郑梁谢宋唐许韩冯邓曹彭曾肖田董袁潘蒋蔡余杜叶程苏魏吕丁任沈姚卢姜崔钟谭"
    "陆汪范金石廖贾夏韦傅方白邹孟熊秦邱江尹薛闫阎段雷侯龙史陶黎贺顾毛郝龚邵万钱严覃武戴莫孔向汤常温康施文牛樊葛邢安"
    "齐易乔伍庞颜倪庄聂章鲁岳翟殷詹申欧耿关兰焦俞左柳甘祝包宁尚符舒阮柯纪梅童凌毕单季裴霍涂成苗谷盛曲翁冉骆蓝路游辛"
    "靳管柴蒙鲍华喻祁蒲房滕屈饶解牟艾尤阳时穆农司卓古吉缪简车项连芦麦褚娄窦戚岑景党宫费卜冷晏席卫米柏宗瞿桂全佟应"
    "臧闵苟邬边卞姬师和仇栾隋商刁沙荣巫寇桑郎甄丛仲虞敖巩明佘池查麻苑迟邝官封谈匡鞠惠荆乐冀郁胥南班储栗燕楚鄢劳谌"
    "奚皮粟冼蔺楼满闻位厉伊仝郜海阚花权强帅屠豆朴盖练廉禹井祖漆巴丰卿狄计索宣晋相初门云容敬来扈晁芮都普阙浦戈伏"
    "鹿薄邸雍辜羊乌母裘亓修邰赫杭况那宿鲜印逯隆茹诸战慕危玉银亢嵇哈湛宾戎勾茅利於揭干尉冶斯束檀衣信展阴昝智幸奉植"
    "衡富尧闭由";
constexpr std::string_view kCompoundSurnames[] = {
    "欧阳", "司马", "上官", "诸葛", "东方", "皇甫", "尉迟", "公孙", "慕容", "长孙", "宇文", "司徒", "夏侯", "轩辕",
    "令狐", "端木", "澹台", "南宫", "西门", "独孤", "呼延", "闻人", "东郭", "万俟", "百里", "钟离", "申屠", "太史"};

// Words that end a company name's reach backwards: the sentence around it and the party words.
constexpr std::string_view kCompanyBreaks[] = {
    "通过", "判令", "支付", "偿还", "转账", "汇款", "交付", "借款", "还款", "付款", "存入", "汇入", "开立", "委托", "签订",
    "按照", "依照", "根据", "开户银行", "开户行", "开户", "证明", "不能", "能够", "可以", "应当", "无法", "证实",
    "说明", "表示", "认定", "构成", "是否", "如果", "但是", "并且", "而且", "以及", "或者", "因为", "由于", "所以",
    "因此", "简称", "下称", "以下", "驳回", "前往", "陪同", "联系", "找到", "来到", "到达", "赶到", "赶往", "去往", "送至",
    "送往", "运往", "运至", "发往", "交给", "告知", "通知", "要求", "请求", "申请", "认为", "撤销", "维持", "变更",
    "起诉", "催告", "催收", "催讨", "确认", "同意", "收到", "收取", "退还", "返还", "赔偿", "关于", "针对", "代表",
    "作为", "属于", "担任", "任职", "就职", "入职", "授权", "指定", "指派", "负责", "承接", "承揽", "购货",
    "查询", "调取", "查阅", "查封", "冻结", "扣押", "执行", "准许", "准予", "责令", "判决", "裁定", "判处", "追加",
    "许可", "允许", "禁止", "督促", "敦促", "支持", "不予",
    "拖欠", "欠付", "结欠", "归还", "付清", "拜访", "走访", "约见", "会见", "前来", "离开",
    "回到", "返回", "进入", "加入", "退出", "撤回", "放弃", "聘用", "聘请", "派往", "调往", "入股", "出资", "收购",
    "按", "起", "以",
    "向", "于", "在", "与", "和", "及", "的", "从", "由", "经", "被", "将", "把", "对", "至", "到", "为", "是", "系", "已",
    "曾", "并", "即", "给", "请", "诉", "让", "去", "叫", "帮", "替"};

// Where a place begins after "住" (within this many characters).
constexpr size_t kPlaceReach = 12;
constexpr std::string_view kPlaceWords = "省市区县州旗盟镇乡村路街巷弄";
constexpr std::string_view kNotPlaceStarts = "院宿房户宅持手口满进了着过";

struct rune {
  int32_t value = -1;
  size_t size = 1;
};

rune RuneAt(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {};
  const auto [r, n] = DecodeRune(s, pos);
  return {r, static_cast<size_t>(n)};
}

bool IsHan(int32_t r) {
  return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF) || (r >= 0xF900 && r <= 0xFAFF) ||
         (r >= 0x20000 && r <= 0x3134F);
}

// Whether the single rune at `pos` is one of the runes of `set` (a string of whole runes).
bool RuneIn(std::string_view text, size_t pos, std::string_view set) {
  const rune r = RuneAt(text, pos);
  if (r.value < 0) return false;
  const std::string_view one = text.substr(pos, r.size);
  for (size_t i = 0; i < set.size();) {
    const size_t n = RuneAt(set, i).size;
    if (set.substr(i, n) == one) return true;
    i += n;
  }
  return false;
}

bool SpaceRune(int32_t r) { return r == ' ' || r == '\t' || r == 0x3000; }

// The byte length of the longest word of `words` that starts at `pos`; 0 for none.
template <size_t N>
size_t WordAt(std::string_view text, size_t pos, const std::string_view (&words)[N]) {
  size_t best = 0;
  const std::string_view rest = text.substr(pos);
  for (std::string_view w : words) {
    if (w.size() > best && rest.starts_with(w)) best = w.size();
  }
  return best;
}

// The end of a clause: nothing, a line end or a punctuation mark follows.
bool ClauseEndsAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) return true;
  const rune r = RuneAt(text, pos);
  if (r.value == '\n' || r.value == '\r') return true;
  if (r.value < 0x80) return std::string_view(",.;:!?)]").find(static_cast<char>(r.value)) != std::string_view::npos;
  return RuneIn(text, pos, "，。、；：！？）》」』");
}

// A party line's head: the start of the text, a line or a sentence (spaces before it skipped).
bool ClauseStartsBefore(std::string_view text, size_t pos) {
  while (pos > 0) {
    size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const rune r = RuneAt(text, start);
    if (!SpaceRune(r.value)) {
      return r.value == '\n' || r.value == '\r' || r.value == ';' || r.value == ':' ||
             RuneIn(text, start, "。；：！？");
    }
    pos = start;
  }
  return true;
}

// After a name in a party list: punctuation, a bracket or a line end.
bool ListMarkFollows(std::string_view text, size_t pos) {
  if (pos >= text.size()) return true;
  const rune r = RuneAt(text, pos);
  return r.value == '\n' || r.value == '\r' || r.value == ',' || r.value == '(' || SpaceRune(r.value) ||
         RuneIn(text, pos, "，、（。；");
}

bool SurnameOf(std::string_view name) {
  for (std::string_view c : kCompoundSurnames) {
    if (name.starts_with(c) && name.size() > c.size()) return true;
  }
  return RuneIn(name, 0, kSurnames);
}

bool PlausibleName(std::string_view name) {
  for (size_t i = 0; i < name.size(); i += RuneAt(name, i).size) {
    if (RuneIn(name, i, kNeverInName)) return false;
  }
  return SurnameOf(name);
}

// The end of the name that starts at `pos`: 2 to 4 Han characters followed by the end of a
// clause, a character that is not Han, or a word of the sentence. A single-character word that
// itself ends the clause ("王晓和，") is read as the name's last character. `after_colon` lets a
// name start with such a word (被告：向某) and run to four characters; in running text a name
// has three at most, four only after a compound surname ("保证人王美玲当时在场" is 王美玲). A
// surname with 某 ("王某", "王某某") is a name of its own: "王某亦可证明" names 王某.
std::optional<size_t> NameEnd(std::string_view text, size_t pos, bool after_colon) {
  if (pos >= text.size() || (!after_colon && WordAt(text, pos, kSentenceWords) > 0)) return std::nullopt;
  size_t surname = 0;
  for (std::string_view c : kCompoundSurnames) {
    if (text.substr(pos).starts_with(c)) surname = c.size();
  }
  if (surname == 0 && RuneIn(text, pos, kSurnames)) surname = RuneAt(text, pos).size;
  if (surname > 0 && text.substr(pos + surname).starts_with("某")) {
    size_t end = pos + surname + std::string_view("某").size();
    if (text.substr(end).starts_with("某")) end += std::string_view("某").size();
    return end;
  }
  const size_t most = after_colon || surname > 3 ? 4 : 3;
  size_t at = pos;
  for (size_t k = 0; k <= most; ++k) {
    const rune r = at < text.size() ? RuneAt(text, at) : rune{};
    bool ends = at >= text.size() || !IsHan(r.value) || k == most;
    if (!ends && k >= 1) {
      const size_t word = WordAt(text, at, kSentenceWords);
      const bool single = word > 0 && word == r.size;
      ends = (word > 0 && !single) || (single && k >= 2 && !ClauseEndsAt(text, at + word));
    }
    if (ends) {
      if (k < 2) return std::nullopt;
      // Five characters and more are no name; in running text the name is the first three.
      const bool goes_on = k == most && at < text.size() && IsHan(r.value) && WordAt(text, at, kSentenceWords) == 0;
      if (goes_on && most == 4) return std::nullopt;
      if (!PlausibleName(text.substr(pos, at - pos))) return std::nullopt;
      return at;
    }
    at += r.size;
  }
  return std::nullopt;
}

const RE2& PartyWordPattern() {
  static const RE2* pattern = [] {
    std::string alternatives;
    for (std::string_view w : kPartyWords) alternatives += (alternatives.empty() ? "" : "|") + std::string(w);
    for (std::string_view w : kRunningWords) alternatives += "|" + std::string(w);
    return new RE2("(" + alternatives + ")");
  }();
  return *pattern;
}

size_t SkipSpaces(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    const rune r = RuneAt(text, pos);
    if (!SpaceRune(r.value)) break;
    pos += r.size;
  }
  return pos;
}

// Past a role in brackets after a party word (出借人（甲方）：, 被申请人（一审原告、二审被上诉
// 人）：) and past the number of a party among several (被告一：, 原告2：, 第三人（一）：).
size_t SkipRole(std::string_view text, size_t pos) {
  constexpr std::string_view kOrdinals = "一二三四五六七八九十0123456789";
  for (size_t k = 0, at = pos; k < 2 && at < text.size() && RuneIn(text, at, kOrdinals); ++k) {
    at += RuneAt(text, at).size;
    const std::string_view after = text.substr(at);
    if (after.starts_with("：") || after.starts_with(":") || after.starts_with("\t") || after.starts_with("（") ||
        after.starts_with("(")) {
      pos = at;
      break;
    }
  }
  const std::string_view rest = text.substr(pos);
  const bool wide = rest.starts_with("（");
  if (!wide && !rest.starts_with("(")) return pos;
  const std::string_view close = wide ? "）" : ")";
  const size_t end = rest.find(close);
  if (end == std::string_view::npos || end > 72) return pos;
  return pos + end + close.size();
}

// A name set glyph by glyph after a label, as forms align two-character names with three:
// "李　娜", "周  杰", "吴 敏 华". Its end (the spaces inside it), when each of its two or three
// pieces is one character and the clause, a cell or the line ends after it.
std::optional<size_t> SpacedNameEnd(std::string_view text, size_t pos) {
  auto gap = [&](size_t at) {
    while (at < text.size() && (text[at] == ' ' || text.substr(at).starts_with("\u3000"))) {
      at += text[at] == ' ' ? 1 : std::string_view("\u3000").size();
    }
    return at;
  };
  std::string joined;
  size_t at = pos, end = pos, pieces = 0;
  while (pieces < 3 && at < text.size() && IsHan(RuneAt(text, at).value)) {
    const size_t n = RuneAt(text, at).size;
    joined.append(text, at, n);
    end = at + n;
    ++pieces;
    const size_t next = gap(end);
    if (next == end || next - end > 6 || next >= text.size() || !IsHan(RuneAt(text, next).value)) break;
    at = next;
  }
  if (pieces < 2 || (end < text.size() && text[end] != '\t' && !ClauseEndsAt(text, end))) return std::nullopt;
  if (!PlausibleName(joined) || WordAt(joined, 0, kSentenceWords) > 0) return std::nullopt;
  return end;
}

// The names beside party words and in the party lists after them.
std::vector<caseRedactionNameSpan> NamesBesideParties(std::string_view text, size_t max) {
  std::vector<caseRedactionNameSpan> out;
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece word;
  for (size_t pos = 0; out.size() < max && pos < text.size() &&
                       PartyWordPattern().Match(whole, pos, text.size(), RE2::UNANCHORED, &word, 1);) {
    const size_t word_start = static_cast<size_t>(word.data() - text.data());
    pos = word_start + word.size();
    size_t at = SkipRole(text, pos);
    const std::string_view rest = text.substr(at);
    // A colon labels the name; so does the cell break of a party table ("原告⇥林晓燕").
    const bool colon = rest.starts_with("：") || rest.starts_with(":") || rest.starts_with("\t");
    if (colon) at += rest.starts_with("：") ? std::string_view("：").size() : 1;
    at = SkipSpaces(text, at);
    const bool running = WordAt(text, word_start, kRunningWords) == word.size() &&
                         WordAt(text, word_start, kPartyWords) < word.size();
    std::optional<size_t> end = NameEnd(text, at, colon);
    if (colon) {
      if (const std::optional<size_t> spaced = SpacedNameEnd(text, at); spaced && (!end || *spaced > *end)) end = spaced;
    }
    if (!end) continue;
    // A party word with the name alone after it ("…，法定代表人吴志刚。") labels it too.
    const bool labelled = colon || (!running && ListMarkFollows(text, *end));
    out.push_back({at, *end, labelled});
    pos = *end;
    // 原告：张三、李四 / 被告李四和王五
    for (size_t joint; out.size() < max && (joint = WordAt(text, pos, kListJoints)) > 0;) {
      const size_t next = pos + joint;
      std::optional<size_t> more = NameEnd(text, next, colon);
      if (!more) break;
      out.push_back({next, *more, labelled});
      pos = *more;
    }
  }
  return out;
}

}  // namespace

size_t caseRedactionPartyWordAt(std::string_view text, size_t pos) { return WordAt(text, pos, kPartyWords); }

bool caseRedactionPlausibleName(std::string_view name) { return PlausibleName(name); }

std::vector<caseRedactionNameSpan> findCaseRedactionNames(std::string_view text, size_t max,
                                                          const std::vector<std::string>& known) {
  const std::vector<caseRedactionNameSpan> beside = NamesBesideParties(text, max);
  if (beside.empty() && known.empty()) return {};
  std::unordered_map<std::string_view, bool> names;  // a name labelled anywhere is labelled everywhere
  // A name set glyph by glyph ("李　娜") stands where it was found, and is found unspaced elsewhere.
  std::vector<std::string> unspaced;
  unspaced.reserve(beside.size());
  std::unordered_map<size_t, const caseRedactionNameSpan*> spaced;  // by start
  for (const caseRedactionNameSpan& n : beside) {
    std::string_view name = text.substr(n.start, n.end - n.start);
    if (caseRegisterName(name).size() != name.size()) {
      spaced.emplace(n.start, &n);
      unspaced.push_back(caseRegisterName(name));
      name = unspaced.back();
    }
    names[name] |= n.labelled;
  }
  for (const std::string& k : known) {
    if (k.size() >= 2) names[k] = true;
  }
  // A longer run in running text that starts with a name found elsewhere is that name and the
  // sentence's next word ("李四民间借贷纠纷"), not a name of its own; a labelled one is a name
  // (原告：张三丰 beside a 张三 of the case's name).
  for (auto it = names.begin(); it != names.end();) {
    const std::string_view longer = it->first;
    const bool extends = !it->second && std::any_of(names.begin(), names.end(), [&](const auto& other) {
      return other.first.size() < longer.size() && longer.starts_with(other.first);
    });
    it = extends ? names.erase(it) : std::next(it);
  }
  // Every occurrence, the longest name first where names share a start.
  std::vector<caseRedactionNameSpan> out;
  for (size_t i = 0; i < text.size() && out.size() < max;) {
    if (auto it = spaced.find(i); it != spaced.end()) {
      out.push_back({i, it->second->end, names[caseRegisterName(text.substr(i, it->second->end - i))]});
      i = it->second->end;
      continue;
    }
    std::array<size_t, 5> ends{};
    size_t runes = 0;
    for (size_t at = i; runes < 4 && at < text.size();) {
      const rune r = RuneAt(text, at);
      if (!IsHan(r.value)) break;
      at += r.size;
      ends[++runes] = at;
    }
    bool found = false;
    for (size_t k = runes; k >= 2 && !found; --k) {
      auto it = names.find(text.substr(i, ends[k] - i));
      if (it == names.end()) continue;
      out.push_back({i, ends[k], it->second});
      i = ends[k];
      found = true;
    }
    if (!found) i += RuneAt(text, i).size;
  }
  return out;
}

size_t caseRedactionCompanyStart(std::string_view name) {
  size_t start = 0;
  for (size_t i = 0; i < name.size();) {
    const rune r = RuneAt(name, i);
    // A date inside the match (2023年3月2日通过银行): the name starts after it.
    if (r.value >= '0' && r.value <= '9') {
      size_t j = i;
      while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
      if (RuneIn(name, j, "年月日号")) {
        i = start = j + RuneAt(name, j).size;
        continue;
      }
      i = j;
      continue;
    }
    if (const size_t party = std::max(WordAt(name, i, kPartyWords), WordAt(name, i, kRunningWords)); party > 0) {
      i = start = i + party;
      continue;
    }
    if (const size_t word = WordAt(name, i, kCompanyBreaks); word > 0) {
      i = start = i + word;
      continue;
    }
    i += r.size;
  }
  return start;
}

bool caseRedactionGenericCompany(std::string_view name) {
  static constexpr std::string_view kForms[] = {"股份有限公司", "有限责任公司", "集团有限公司", "律师事务所", "会计师事务所",
                                                "合伙企业", "有限公司", "集团公司", "事务所", "研究院", "委员会", "协会",
                                                "银行", "支行", "分行", "公司", "集团", "中心"};
  // What stands before the legal form when a sentence speaks of a company, not its name.
  static constexpr std::string_view kStems[] = {"名下", "本", "该", "其", "贵", "我", "我方", "对方", "子", "母", "分",
                                                "总", "上市", "一人", "国有", "外资", "合资", "私营", "民营", "空壳",
                                                "关联", "两家", "这家", "那家", "一家", "此", "各", "多家", "原", "新",
                                                "涉案", "案涉", "上述", "前述", "目标", "标的", "担保", "借款", "贷款"};
  for (std::string_view form : kForms) {
    if (!name.ends_with(form)) continue;
    const std::string_view stem = name.substr(0, name.size() - form.size());
    size_t runes = 0;
    for (size_t i = 0; i < stem.size(); i += RuneAt(stem, i).size) ++runes;
    return runes < 2 || std::find(std::begin(kStems), std::end(kStems), stem) != std::end(kStems);
  }
  return false;
}

size_t caseRedactionCompanyListEnd(std::string_view name) {
  static constexpr std::string_view kEnds[] = {"股份有限公司", "有限责任公司", "有限公司", "律师事务所", "事务所", "公司",
                                               "集团", "银行", "支行", "分行", "中心"};
  static constexpr std::string_view kJoints[] = {"和", "、", "及", "与", "，", ",", "以及", "并"};
  for (size_t i = 0; i < name.size(); i += RuneAt(name, i).size) {
    for (std::string_view e : kEnds) {
      if (!name.substr(i).starts_with(e)) continue;
      const size_t after = i + e.size();
      if (after >= name.size()) return name.size();
      for (std::string_view j : kJoints) {
        if (name.substr(after).starts_with(j)) return after;
      }
    }
  }
  return name.size();
}

std::optional<size_t> caseRedactionPlaceStart(std::string_view text) {
  size_t start = 0;
  for (std::string_view lead : {"在", "于"}) {
    if (text.starts_with(lead)) start = lead.size();
  }
  if (start >= text.size() || RuneIn(text, start, kNotPlaceStarts)) return std::nullopt;
  size_t at = start;
  for (size_t k = 0; k < kPlaceReach && at < text.size(); ++k) {
    if (RuneIn(text, at, kPlaceWords)) return start;
    at += RuneAt(text, at).size;
  }
  return std::nullopt;
}

}  // namespace vusk::desktop
