// Rule texts, the tool and subject tests of one rule, and rule coverage.
#include <algorithm>
#include <array>

#include "internal/base/strings.h"
#include "internal/tool/mutation.h"
#include "internal/permission/match.h"
#include "internal/permission/permission.h"

namespace vusk::permission {
namespace internal {

// Compares bytes directly instead of calling std::isspace, so the locale has no say and the bytes
// of non-ASCII text are never passed to it as negative values.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits at runs of blanks, so " a  b " gives "a" and "b" and a blank text gives nothing. The
// views point into `s`, which must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // Trailing blanks leave `start` at the end of the text; without this test they would add an
    // empty field.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Looks at the bytes alone and knows no quotes, so `echo 'a;b'` counts as shell syntax too. "$("
// is sought as a pair, which lets a plain `$HOME` through.
bool ContainsShellSyntax(std::string_view command) {
  if (command.find_first_of(";|&<>\n`") != std::string_view::npos) return true;
  return command.find("$(") != std::string_view::npos;
}

// The prefix of "git status:*" or "npm run *", without its last two characters. An empty result
// means that the pattern has no prefix form; a bare ":*" is too short to leave a prefix, and
// SubjectMatches then treats it as a glob.
std::string_view BashPrefixForm(std::string_view pattern) {
  if (pattern.size() <= 2) return {};
  if (pattern.ends_with(":*") || pattern.ends_with(" *")) {
    return pattern.substr(0, pattern.size() - 2);
  }
  return {};
}

// A group comes back with an empty name, so callers test `group` before they use `name`. Names
// outside these spellings are kept as typed, case included.
ResolvedTool ResolveRuleTool(std::string_view tool) {
  if (tool == "Bash" || tool == "bash") return {"bash", false};
  if (tool == "Edit" || tool == "edit" || tool == "file_mutation") return {"", true};
  return {std::string(tool), false};
}

bool RuleToolMatches(std::string_view rule_tool, std::string_view tool) {
  ResolvedTool resolved = ResolveRuleTool(rule_tool);
  if (resolved.group) return IsFileMutationTool(tool);
  // Only a star at the end is a wildcard here. "mcp__docs__*" leaves the prefix "mcp__docs__", and
  // "*" alone leaves an empty prefix that every tool name starts with.
  if (resolved.name.ends_with('*')) {
    return tool.starts_with(std::string_view(resolved.name).substr(0, resolved.name.size() - 1));
  }
  return resolved.name == tool;
}

namespace {

// The prefix has to end where a word ends: "git status" takes "git status -s" but not "git
// statusx".
bool BashPrefixMatches(std::string_view prefix, std::string_view command) {
  // Must come before the prefix tests, or "git status -s; rm x" would pass on its first words.
  if (ContainsShellSyntax(command)) return false;
  if (command == prefix) return true;
  return command.size() > prefix.size() && command.starts_with(prefix) &&
         command[prefix.size()] == ' ';
}

// The literal test comes first so that "*" and "?" in a `Tool=subject` rule stay ordinary
// characters.
bool SubjectMatches(const Rule& rule, std::string_view subject) {
  if (rule.Literal) return subject == rule.Subject;
  if (ResolveRuleTool(rule.Tool).name == "bash") {
    std::string_view prefix = BashPrefixForm(rule.Subject);
    // The answer for a prefix form is final. As a glob, "git status:*" would demand a colon in the
    // command.
    if (!prefix.empty()) return BashPrefixMatches(prefix, subject);
  }
  return MatchGlob(rule.Subject, subject);
}

}  // namespace

// A rule with no subject holds for calls that have none as well. Any other rule needs a subject to
// compare, so a pattern of "*" does not match a call without one, although the glob alone would.
bool RuleSubjectMatches(const Rule& rule, std::string_view subject) {
  if (rule.Subject.empty()) return true;
  return !subject.empty() && SubjectMatches(rule, subject);
}

}  // namespace internal

using internal::ResolveRuleTool;

std::string String(Decision d) {
  switch (d) {
    case Decision::Allow:
      return "allow";
    case Decision::Ask:
      return "ask";
    case Decision::Deny:
      return "deny";
  }
  // Reached by a value outside the enumerators, for instance one made by a cast.
  return "unknown";
}

// Blanks around the word and its case are ignored. Empty or unknown text becomes Ask, so a
// misspelt setting never allows by accident.
Decision ParseDecision(std::string_view text) {
  std::string lower = ToLower(TrimSpace(text));
  if (lower == "deny") return Decision::Deny;
  if (lower == "allow") return Decision::Allow;
  return Decision::Ask;
}

bool IsFileMutationTool(std::string_view tool) { return tool::IsFileMutationTool(tool); }

// Matches in one loop with a single point to go back to: `star` is the latest star, `star_text`
// the place in the text where its run currently ends. For "a*c" against "abcbc", the star first
// takes "b", the "c" matches, but text is left over; the star then grows to "bcb" and the last "c"
// completes the match. Slashes are not special, and "?" takes one byte, not one character.
bool MatchGlob(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;
  size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p;
      star_text = t;
      ++p;
    } else if (star != std::string_view::npos) {
      // Mismatch: the latest star takes one more byte and the pattern after it starts again.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so whatever the pattern still holds beyond stars has nothing to match.
  return p == pattern.size();
}

namespace {

// The three forms: `Tool=subject` (the subject taken literally, parentheses and all), else
// `Tool(pattern)`, else `Tool`.
struct RuleParts {
  std::string_view tool, subject;
  bool literal = false;
  // Tells "a(" from "a", which otherwise split alike, so that CheckRuleText can ask for the
  // closing parenthesis.
  bool parenthesised = false;
};

// Whichever of "=" and "(" comes first decides the form: "a(b=c)" has the pattern "b=c", while
// "Bash=rm (x" is literal. It never fails, leaving faults to CheckRuleText, and its views last
// only as long as `s`.
RuleParts SplitRule(std::string_view s) {
  const size_t eq = s.find('=');
  const size_t open = s.find('(');
  if (eq != std::string_view::npos && (open == std::string_view::npos || eq < open)) {
    return {TrimSpace(s.substr(0, eq)), s.substr(eq + 1), true, false};
  }
  if (open != std::string_view::npos) {
    const std::string_view inside = s.substr(open + 1);
    // Just the final ")" is dropped, so "Bash(echo (a))" keeps "echo (a)". The subject is not
    // trimmed.
    return {TrimSpace(s.substr(0, open)), inside.ends_with(')') ? inside.substr(0, inside.size() - 1) : inside, false, true};
  }
  return {s, {}, false, false};
}

}  // namespace

// The order of the tests decides which fault is named when a text has several.
RuleFault CheckRuleText(std::string_view text) {
  const std::string_view s = TrimSpace(text);
  const RuleParts parts = SplitRule(s);
  if (parts.tool.empty()) return RuleFault::kNoTool;
  // The tool's text stops at the first "(" or "=", so what this can find is a ")" typed too early,
  // as in "Bash)rm(".
  if (parts.tool.find_first_of("()") != std::string_view::npos) return RuleFault::kStrayParen;
  if (std::any_of(parts.tool.begin(), parts.tool.end(), internal::IsSpace)) return RuleFault::kBlankInTool;
  if (parts.parenthesised && !s.ends_with(')')) {
    // "Bash(rm:*" lacks its end; "Bash(rm:*)x" has one where the pattern does not end.
    return parts.subject.find(')') == std::string_view::npos ? RuleFault::kMissingClose : RuleFault::kStrayParen;
  }
  return RuleFault::kNone;
}

// Copies the parts into strings, so the rule does not depend on `text` staying alive.
std::optional<Rule> ParseRule(std::string_view text) {
  if (CheckRuleText(text) != RuleFault::kNone) return std::nullopt;
  const RuleParts parts = SplitRule(TrimSpace(text));
  return Rule{std::string(parts.tool), std::string(parts.subject), parts.literal};
}

// Writes a form that ParseRule reads back as an equal rule. The literal form is tested first so
// that "x=" keeps its "="; "a()" comes out as "a", which parses the same.
std::string RuleText(const Rule& rule) {
  if (rule.Literal) return rule.Tool + "=" + rule.Subject;
  if (!rule.Subject.empty()) return rule.Tool + "(" + rule.Subject + ")";
  return rule.Tool;
}

bool RuleMatchesString(std::string_view rule, std::string_view tool, std::string_view subject) {
  std::optional<Rule> parsed = ParseRule(rule);
  if (!parsed) return false;
  const Rule* rules[] = {&*parsed};
  return internal::AllowMatches(rules, tool, subject) != nullptr;
}

bool RuleCoversString(std::string_view existing_text, std::string_view candidate_text) {
  std::optional<Rule> existing = ParseRule(existing_text);
  std::optional<Rule> candidate = ParseRule(candidate_text);
  if (!existing || !candidate) return false;
  const internal::ResolvedTool et = ResolveRuleTool(existing->Tool);
  const internal::ResolvedTool ct = ResolveRuleTool(candidate->Tool);
  // A file mutation group covers itself and each tool in it, but a single tool never covers the
  // group. Other names are compared as text, so "mcp__docs__*" does not cover "mcp__docs__search".
  const bool compatible = (et.group && (ct.group || IsFileMutationTool(ct.name))) ||
                          (!et.group && !ct.group && et.name == ct.name);
  if (!compatible) return false;
  // The order matters: a rule without a subject covers every candidate left here, even one that
  // also has none.
  if (existing->Subject.empty()) return true;
  if (candidate->Subject.empty()) return false;
  if (et.name == "bash" && ct.name == "bash") {
    std::string_view ep = internal::BashPrefixForm(existing->Subject);
    std::string_view cp = internal::BashPrefixForm(candidate->Subject);
    if (!ep.empty() && ep == cp) return true;
  }
  if (candidate->Literal || candidate->Subject.find_first_of("*?") == std::string_view::npos) {
    // The candidate names one exact subject: covered when the existing rule alone would allow
    // a call with that subject (for shell commands with the same reach across separators).
    const Rule* rules[] = {&*existing};
    return internal::AllowBySubject(rules, ct.name == "bash", candidate->Subject) != nullptr;
  }
  // Whether one wildcard contains another is not worked out; at this point a pattern is covered by
  // the same pattern alone.
  return !existing->Literal && existing->Subject == candidate->Subject;
}

}  // namespace vusk::permission
