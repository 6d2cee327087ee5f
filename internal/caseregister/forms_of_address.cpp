#include "internal/caseregister/forms_of_address.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/format.h"
#include "internal/outbound/fold.h"

namespace vusk::caseregister {
namespace {

// The first `n` characters of `s`.
std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += static_cast<size_t>(std::max(1, DecodeRune(s, i).second));
  return s.substr(0, std::min(i, s.size()));
}

constexpr std::string_view kCompoundSurnames[] = {
    "欧阳", "司马", "上官", "诸葛", "东方", "皇甫", "尉迟", "公孙", "慕容",
    "令狐", "长孙", "宇文", "司徒", "夏侯", "轩辕", "端木", "独孤", "南宫",
    "西门", "百里", "呼延", "万俟", "闻人", "澹台", "公冶", "申屠", "太史"};
constexpr std::string_view kBefore[] = {"小", "老", "阿"};
constexpr std::string_view kAfter[] = {"总",   "董",   "姐",   "哥",   "先生",
                                       "女士", "小姐", "老师", "律师", "经理",
                                       "主任", "老板", "总监", "阿姨", "叔"};
// Forms that are words of their own whoever bears the surname.
constexpr std::string_view kWords[] = {
    "老师", "老板", "老公", "老婆", "老家", "老人", "老乡", "老大", "老方", "老路", "老年",
    "老化", "老实", "老虎", "老鼠", "老百", "老字", "老式", "老旧", "老朋", "老客", "老总",
    "老兵", "老干", "老龄", "小姐", "小时", "小区", "小学", "小组", "小说", "小心", "小孩",
    "小型", "小计", "小额", "小于", "小儿", "小米", "小便", "小康", "小麦", "小吃", "小费",
    "小数", "小事", "小众", "小微", "小件", "小金", "小龙", "小高", "小白", "小方", "小黄",
    "小车", "小票", "小店", "小伙", "小镇", "小城", "阿姨", "阿里", "阿拉", "阿胶", "阿斯",
    "师姐", "师哥", "师叔", "大哥", "大姐", "大叔", "古董", "帅哥", "空姐"};
// Words that hold a form and mean no one: the form is kept as it stands within them.
constexpr std::string_view kHolding[] = {
    "小文件", "小文本", "小文字", "小文章", "小周期", "小高层", "小程序", "小范围",
    "小部分", "小部件", "小任务", "小段落", "一小段", "小常识", "小关键", "小石头",
    "小牛肉", "小熊猫", "小路口", "小江湖", "小刘海", "小宋体", "老毛病", "老关系",
    "老顾客", "老江湖", "老程序", "老常态", "老文件", "老任务", "老段子"};
// What follows "X总" where it begins a word ("周总结", "本周总计", "森林总面积") rather than
// addressing 周某.
constexpr std::string_view kTotalWords = "结计共额数量体价和是算之则局部署台站线表分值公";
// Surnames that are words of a sentence's grammar as well: "向律师咨询", "对于老师" say no one.
// Of their forms only the short ones stand (向总, 于姐, 小向).
constexpr std::string_view kGrammarSurnames[] = {"向", "于", "和", "由", "对", "为",
                                                 "与", "以", "从", "将", "把", "被",
                                                 "给", "跟", "同", "及", "在"};

bool Han(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = DecodeRune(s, i);
    if (n <= 0 || !((r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF))) return false;
    i += static_cast<size_t>(n);
  }
  return !s.empty();
}

// The surname of a person's name of two to four Han characters; empty for any other name.
std::string Surname(std::string_view name) {
  if (!Han(name) || RuneCount(name) < 2 || RuneCount(name) > 4) return "";
  for (std::string_view c : kCompoundSurnames) {
    if (name.starts_with(c) && RuneCount(name) >= 3) return std::string(c);
  }
  return std::string(FirstRunes(name, 1));
}

}  // namespace

std::vector<outbound::Term> FormsOfAddress(const Register& reg) {
  std::set<std::string> names;  // folded: every name of the register keeps its own pseudonym
  for (const Party& p : reg.parties) {
    for (const std::string& form : PartyForms(p)) names.insert(outbound::Fold(form));
  }
  std::map<std::string, std::vector<std::string>> forms;  // form → the pseudonyms it may stand for
  std::vector<std::string> order;
  for (const Party& p : reg.parties) {
    if (!p.selected() || p.type != "person_name") continue;
    std::set<std::string> surnames;
    for (const Name& n : p.names) {
      if (std::string s = Surname(KeptName(n.text)); !s.empty()) surnames.insert(s);
    }
    for (const std::string& s : surnames) {
      std::vector<std::string> mine;
      if (RuneCount(s) == 1) {
        for (std::string_view b : kBefore) mine.push_back(std::string(b) + s);
      }
      const bool grammar = std::any_of(std::begin(kGrammarSurnames), std::end(kGrammarSurnames),
                                       [&](std::string_view g) { return g == s; });
      for (std::string_view a : kAfter) {
        if (!grammar || RuneCount(a) == 1) mine.push_back(s + std::string(a));
      }
      for (const std::string& f : mine) {
        const bool word = std::any_of(std::begin(kWords), std::end(kWords),
                                      [&](std::string_view w) { return w == f; });
        if (word || names.count(outbound::Fold(f))) continue;
        std::vector<std::string>& ps = forms[f];
        if (ps.empty()) order.push_back(f);
        if (std::find(ps.begin(), ps.end(), p.pseudonym) == ps.end()) ps.push_back(p.pseudonym);
      }
    }
  }
  std::vector<outbound::Term> out;
  for (const std::string& f : order) {
    // A form two parties share names both, bracketed: the whole is no one party's pseudonym.
    std::string who;
    for (const std::string& ps : forms[f]) who += (who.empty() ? "" : "或") + ps;
    out.push_back({f, forms[f].size() == 1 ? who : "[" + who + "]"});
    for (std::string_view w : kHolding) {
      if (w.find(f) != std::string_view::npos) out.push_back({std::string(w), std::string(w)});
    }
    if (!f.ends_with("总")) continue;
    for (size_t i = 0; i < kTotalWords.size(); i += static_cast<size_t>(std::max(1, DecodeRune(kTotalWords, i).second))) {
      const std::string word = f + std::string(FirstRunes(kTotalWords.substr(i), 1));
      out.push_back({word, word});  // the longer match wins and leaves the word as it stands
    }
  }
  return out;
}

}  // namespace vusk::caseregister
