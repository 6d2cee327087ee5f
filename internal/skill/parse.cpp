// Reading one skill text: name rule, front matter keys, run mode and the marker test of roots
// whose flat Markdown files are only skills when they say so.
#include <array>

#include "internal/base/strings.h"
#include "internal/frontmatter/frontmatter.h"
#include "internal/skill/skill.h"

namespace vusk::skill {
namespace {

constexpr std::array<std::string_view, 8> kMarkerKeys = {
    "description", "name", "runas", "context", "agent", "allowed-tools", "model", "effort"};

bool isMarkerKey(std::string_view key) {
  const std::string lowered = ToLower(TrimSpace(key));
  for (auto k : kMarkerKeys) {
    if (lowered == k) return true;
  }
  return false;
}

// A marker key present in a closed block opening on the first line, even with an empty value
// (the front matter reader drops empty keys).
bool blockHasMarkerKey(std::string_view text) {
  size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      if (TrimSpace(line) != "---") return false;
      first = false;
    } else if (TrimSpace(line) == "---") {
      return false;  // closed without a marker
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos &&
                                              isMarkerKey(line.substr(0, colon))) {
      // Only counts when the block is closed further down.
      for (size_t p = pos; p <= text.size();) {
        size_t e = text.find('\n', p);
        if (e == std::string_view::npos) e = text.size();
        if (TrimSpace(text.substr(p, e - p)) == "---") return true;
        p = e + 1;
      }
      return false;
    }
    if (end == text.size()) break;
  }
  return false;
}

std::string metaValue(const frontmatter::Document& doc, std::string_view key) {
  auto it = doc.meta.find(std::string(key));
  return it == doc.meta.end() ? std::string() : std::string(TrimSpace(it->second));
}

}  // namespace

bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::optional<Skill> ParseText(std::string_view text, std::string_view stem, bool require_marker) {
  const std::string normalized = frontmatter::NormalizeText(text);
  const frontmatter::Document doc = frontmatter::Split(normalized);
  if (require_marker) {
    bool marked = false;
    for (auto k : kMarkerKeys) marked = marked || !metaValue(doc, k).empty();
    if (!marked && !blockHasMarkerKey(normalized)) return std::nullopt;
  }

  Skill s;
  s.Name = std::string(stem);
  if (std::string name = metaValue(doc, "name"); IsValidName(name)) s.Name = name;
  s.Description = metaValue(doc, "description");
  const std::string tools_value = metaValue(doc, "allowed-tools");
  std::string_view tools = tools_value;
  while (!tools.empty()) {
    size_t comma = tools.find(',');
    std::string_view part = TrimSpace(tools.substr(0, comma));
    if (!part.empty()) s.AllowedTools.emplace_back(part);
    if (comma == std::string_view::npos) break;
    tools.remove_prefix(comma + 1);
  }
  const bool subagent = metaValue(doc, "runas") == kRunSubagent ||
                        ToLower(metaValue(doc, "context")) == "fork" ||
                        !metaValue(doc, "agent").empty();
  s.RunAs = subagent ? kRunSubagent : kRunInline;
  s.Model = metaValue(doc, "model");
  s.Effort = metaValue(doc, "effort");
  s.Body = std::string(TrimSpace(doc.body));
  return s;
}

}  // namespace vusk::skill
