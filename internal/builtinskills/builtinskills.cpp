#include "internal/builtinskills/builtinskills.h"

#include <algorithm>
#include <string>

#include "internal/base/strings.h"
#include "internal/builtinskills/embedded_trees.h"
#include "internal/frontmatter/frontmatter.h"

namespace vusk::builtinskills {
namespace {

// 1 to 64 characters, the first a letter or digit, the rest letters, digits, '.', '_' or '-'.
bool IsValidSkillName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::string NormaliseText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text.push_back(bytes[i]);
  }
  return text;
}

std::vector<std::string> ParseAllowedTools(std::string_view value) {
  std::vector<std::string> tools;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = TrimSpace(value.substr(0, comma));
    if (!item.empty()) tools.emplace_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return tools;
}

std::string Meta(const frontmatter::Document& doc, const std::string& key) {
  auto it = doc.meta.find(key);
  return it == doc.meta.end() ? std::string() : std::string(TrimSpace(it->second));
}

std::string ParseRunAs(const frontmatter::Document& doc) {
  bool subagent = Meta(doc, "runas") == "subagent" ||
                  ToLowerASCII(Meta(doc, "context")) == "fork" || !Meta(doc, "agent").empty();
  return subagent ? "subagent" : "inline";
}

}  // namespace

std::span<const EmbeddedFile> LegalSkillsFS() { return detail::legal_tree(); }
std::span<const EmbeddedFile> MarketingSkillsFS() { return detail::marketing_tree(); }

std::vector<BuiltinSkill> ReadTree(std::span<const EmbeddedFile> files, std::string_view root) {
  std::vector<BuiltinSkill> skills;
  for (const EmbeddedFile& file : files) {
    std::string_view path = file.path;
    if (!path.starts_with(root) || path.size() <= root.size() || path[root.size()] != '/') continue;
    path.remove_prefix(root.size() + 1);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path.substr(slash + 1) != "SKILL.md") continue;
    std::string_view folder = path.substr(0, slash);
    if (size_t inner = folder.rfind('/'); inner != std::string_view::npos) {
      folder.remove_prefix(inner + 1);
    }
    if (!IsValidSkillName(folder)) continue;
    frontmatter::Document doc = frontmatter::Split(NormaliseText(file.bytes));
    BuiltinSkill skill;
    skill.name = std::string(folder);
    skill.description = Meta(doc, "description");
    skill.run_as = ParseRunAs(doc);
    skill.allowed_tools = ParseAllowedTools(Meta(doc, "allowed-tools"));
    skill.body = std::string(TrimSpace(doc.body));
    skills.push_back(std::move(skill));
  }
  std::stable_sort(skills.begin(), skills.end(),
                   [](const BuiltinSkill& a, const BuiltinSkill& b) { return a.name < b.name; });
  return skills;
}

std::vector<BuiltinSkill> LegalBuiltinSkills() { return ReadTree(LegalSkillsFS(), "legal"); }

std::vector<BuiltinSkill> MarketingBuiltinSkills() {
  return ReadTree(MarketingSkillsFS(), "marketing");
}

std::vector<BuiltinSkill> BuiltinSkills() {
  std::vector<BuiltinSkill> all = ProgramSkills();
  for (auto* tree : {&LegalBuiltinSkills, &MarketingBuiltinSkills}) {
    std::vector<BuiltinSkill> part = (*tree)();
    all.insert(all.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  }
  return all;
}

}  // namespace vusk::builtinskills
