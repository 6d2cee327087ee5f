// The parties of a material for its semantic record: the names the redaction's finders find
// (persons word by word, companies trimmed), each with the role the party word before it gives
// ("原告：张三丰" → 原告). A name no party word introduces anywhere in the text (a bank in an
// account line, an institution in a rate clause) is no party.
#include <algorithm>
#include <map>

#include "desktop/materials/case_materials.h"
#include "desktop/materials/case_materials_redaction_detect.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// The roles a party word gives; a word that ends another one comes after it (被告人 before 被告,
// 委托诉讼代理人 before 代理人), so the longer is taken.
constexpr std::string_view kRoles[] = {
    "委托诉讼代理人", "诉讼代理人", "委托代理人", "法定代表人", "原审第三人", "申请执行人", "再审申请人", "被上诉人", "被申请人",
    "被执行人",       "原审原告",   "原审被告",   "反诉原告",   "反诉被告",   "被告人",     "被害人",   "辩护人",
    "联系人",
    "上诉人",         "申请人",     "第三人",     "委托人",     "受托人",     "代理人",     "负责人",   "出借人",
    "借款人",         "担保人",     "保证人",     "抵押人",     "债权人",     "债务人",     "出租人",   "承租人",
    "出卖人",         "买受人",     "发包人",     "承包人",     "证人",       "原告",       "被告",     "甲方",
    "乙方",           "丙方",       "卖方",       "买方"};

// What may stand between a party word and its name: "原告：", "被告（反诉原告）", "甲方 ".
constexpr std::string_view kBetween[] = {"：", ":", " ", "　", "\t", "（", "）", "，"};
// What joins names in one party list: "原告：张三、李四" or "被告甲公司和乙公司".
constexpr std::string_view kJoins[] = {"、", "和", "及", "与", ","};

std::string_view TrimEnd(std::string_view s, const auto& cut) {
  for (bool more = true; more;) {
    more = false;
    for (std::string_view c : cut) {
      if (s.ends_with(c)) {
        s.remove_suffix(c.size());
        more = true;
      }
    }
  }
  return s;
}

std::string RoleBefore(std::string_view before) {
  before = TrimEnd(before, kBetween);
  for (std::string_view role : kRoles) {
    if (before.ends_with(role)) return std::string(role);
  }
  return "";
}

// A name that begins with its own party word ("被告北京某某科技有限公司") loses it to its role.
std::pair<std::string, std::string> SplitLeadingRole(std::string_view name) {
  for (std::string_view role : kRoles) {
    if (name.starts_with(role) && name.size() > role.size()) return {std::string(role), std::string(name.substr(role.size()))};
  }
  return {"", std::string(name)};
}

}  // namespace

// Pleadings, judgments and contracts name their parties at their head; the finders read that
// much of a long text (a chat log of megabytes names no parties to list).
constexpr size_t kPartiesReadBytes = 1 << 20;
constexpr size_t kMaxParties = 100;

json::Value caseMaterialParties(std::string_view text) {
  if (text.size() > kPartiesReadBytes) {
    size_t cut = kPartiesReadBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  const caseRedactionDetection found = detectCaseRedactionsWithStatus(text);
  struct party {
    std::vector<std::string> roles;
    bool company = false;
    size_t first = 0;
  };
  std::map<std::string, party> by_name;
  std::string last_role;
  size_t last_end = std::string_view::npos;
  for (const CaseRedactionFinding& f : found.findings) {
    if (f.type != "person_name" && f.type != "company_name") continue;
    // A short form the text defines ("恒远公司") is its company's; a name a layer wrapped is one.
    auto [role, name] = SplitLeadingRole(f.partyName.empty() ? f.original : f.partyName);
    name = std::string(TrimSpace(name));
    if (name.empty()) continue;
    if (role.empty() && f.Start <= text.size()) {
      const size_t from = f.Start > 64 ? f.Start - 64 : 0;
      std::string_view before = text.substr(from, f.Start - from);
      role = RoleBefore(before);
      // The next name of a list takes the list's role.
      if (role.empty() && last_end != std::string_view::npos && last_end <= f.Start) {
        std::string_view gap = text.substr(last_end, f.Start - last_end);
        gap = TrimEnd(gap, kBetween);
        for (std::string_view j : kJoins) {
          if (gap == j) role = last_role;
        }
      }
    }
    last_role = role;
    last_end = f.End;
    party& p = by_name[name];
    if (p.first == 0) p.first = f.Start + 1;
    p.company = p.company || f.type == "company_name";
    if (!role.empty() && std::find(p.roles.begin(), p.roles.end(), role) == p.roles.end()) p.roles.push_back(role);
  }
  std::vector<std::pair<std::string, const party*>> ordered;
  for (const auto& [name, p] : by_name) {
    if (!p.roles.empty()) ordered.emplace_back(name, &p);
  }
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second->first < b.second->first; });
  json::Value out = json::Value::array();
  if (ordered.size() > kMaxParties) ordered.resize(kMaxParties);
  for (const auto& [name, p] : ordered) {
    out.push_back({{"name", name}, {"role", Join(p->roles, "、")}, {"confidence", p->company ? 0.85 : 0.8}});
  }
  return out;
}

}  // namespace vusk::desktop
