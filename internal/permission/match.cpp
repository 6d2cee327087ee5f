// Matching of rule lists against a call, with the shell-command reach of each list.
#include "internal/permission/match.h"

#include "internal/permission/bash_split.h"

namespace vusk::permission::internal {
namespace {

constexpr std::string_view kShellTool = "bash";

// A rule that can only match the one line it names, so a match of the whole line is safe even
// when the line holds several commands.
bool NamesWholeLineOnly(const Rule& rule) {
  return rule.Subject.empty() || rule.Literal ||
         rule.Subject.find_first_of("*?") == std::string_view::npos;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  for (char c : s) {
    if (IsSpace(c)) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out.push_back(' ');
    in_space = false;
    out.push_back(c);
  }
  return out;
}

const Rule* FirstSubjectMatch(RuleRefs rules, std::string_view subject) {
  for (const Rule* r : rules) {
    if (RuleSubjectMatches(*r, subject)) return r;
  }
  return nullptr;
}

}  // namespace

std::vector<const Rule*> Refs(const std::vector<Rule>& rules) {
  std::vector<const Rule*> out;
  out.reserve(rules.size());
  for (const Rule& r : rules) out.push_back(&r);
  return out;
}

const Rule* AllowBySubject(RuleRefs rules, bool shell, std::string_view subject) {
  if (!shell || subject.empty()) return FirstSubjectMatch(rules, subject);
  const SimpleCommands line = SplitSimpleCommands(subject);
  for (const Rule* r : rules) {
    if (RuleSubjectMatches(*r, subject) && (!line.compound || NamesWholeLineOnly(*r))) return r;
  }
  if (!line.compound || line.parts.empty()) return nullptr;
  const Rule* first = nullptr;
  for (const std::string& part : line.parts) {
    const Rule* r = FirstSubjectMatch(rules, part);
    if (r == nullptr) return nullptr;
    if (first == nullptr) first = r;
  }
  return first;
}

const Rule* AllowMatches(RuleRefs rules, std::string_view tool, std::string_view subject) {
  std::vector<const Rule*> applicable;
  for (const Rule* r : rules) {
    if (RuleToolMatches(r->Tool, tool)) applicable.push_back(r);
  }
  return AllowBySubject(applicable, tool == kShellTool, subject);
}

const Rule* FirstMatchAnywhere(RuleRefs rules, std::string_view tool, std::string_view subject) {
  std::vector<std::string> pieces;
  if (tool == kShellTool && !subject.empty()) {
    for (std::string& part : SplitSimpleCommands(subject).parts) {
      std::string collapsed = CollapseSpace(part);
      pieces.push_back(std::move(part));
      if (collapsed != pieces.back()) pieces.push_back(std::move(collapsed));
    }
  }
  for (const Rule* r : rules) {
    if (!RuleToolMatches(r->Tool, tool)) continue;
    if (RuleSubjectMatches(*r, subject)) return r;
    for (const std::string& piece : pieces) {
      if (RuleSubjectMatches(*r, piece)) return r;
    }
  }
  return nullptr;
}

}  // namespace vusk::permission::internal
