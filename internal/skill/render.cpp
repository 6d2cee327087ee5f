// Skills index and skill injection texts.
#include "internal/skill/render.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::skill {
namespace {

constexpr std::string_view kSubagentTag = " [🧬 subagent]";
// Counted in code points like the line budget: blank, bracket, emoji, blank, eight letters and
// bracket make 13, while size() would give 16 bytes. It must change together with the tag.
constexpr std::size_t kSubagentTagChars = 13;
// Covers the name, the tag and the description. The leading "- " and the " — " come on top, so a
// clipped line normally has 135 code points.
constexpr std::size_t kIndexLineBudget = 130;

constexpr std::string_view kIndexHeader =
    "# Skills — playbooks you can invoke\n"
    "\n"
    "This is a one-line index of playbooks. Scan it before any non-trivial work: when an "
    "untagged (inline) skill is even plausibly relevant, invoke it before continuing, because "
    "loading one imperfect inline skill is cheap. Skills tagged [🧬 subagent] are the heavy path: "
    "use them only for context-heavy work, never on weak relevance. Each entry is either a "
    "built-in or a user-authored playbook. Call run_skill({\"name\": \"<skill-name>\", "
    "\"arguments\": \"<task>\"}) where name is just the identifier (e.g. explore), not the tag; "
    "for a built-in subagent skill prefer the dedicated top-level tool of the same name where "
    "one exists. Subagent entries spawn an isolated subagent whose tool calls and reasoning never "
    "enter your context; only its final answer comes back. Untagged skills are inlined: the body "
    "becomes a tool result you read and act on. The user can also invoke a skill as /<name>.\n"
    "\n"
    "```\n";

// Code points of `text`; an invalid byte counts as one.
std::size_t runeCount(std::string_view text) { return RuneCount(text); }

// The first `n` code points of `text`, counted as runeCount counts them.
std::string_view runePrefix(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) {
    // The step is at least one byte, so the loop moves on past an invalid byte and counts it as
    // one.
    i += std::max<std::size_t>(1, ValidUtf8SequenceLength(text, i));
  }
  return text.substr(0, i);
}

std::string indexLine(const Skill& s) {
  const bool subagent = s.RunAs == kRunSubagent;
  std::string desc = s.Description;
  // An entry must stay on one line, so line breaks become blanks. Trimming comes after that, which
  // also removes a break at either end.
  for (char& c : desc) {
    if (c == '\n') c = ' ';
  }
  desc = std::string(TrimSpace(desc));
  if (desc.empty()) {
    desc = "(no description — frontmatter is missing a \"description:\" line; tell the user to add one)";
  }
  const std::size_t used = runeCount(s.Name) + (subagent ? kSubagentTagChars : 0);
  // The sizes are unsigned, so a name that uses up the budget is caught before the subtraction.
  // The 1 given instead shrinks a longer description to a bare "…".
  const std::size_t budget = used < kIndexLineBudget ? kIndexLineBudget - used : 1;
  // One place is kept for the "…". An untagged skill with a 64-character name has 130 - 64 = 66
  // left: 66 characters are shown whole, 67 become 65 and the "…".
  if (runeCount(desc) > budget) desc = std::string(runePrefix(desc, budget - 1)) + "…";
  return "- " + s.Name + (subagent ? std::string(kSubagentTag) : std::string()) + " — " + desc;
}

}  // namespace

std::string IndexBlock(const std::vector<Skill>& skills) {
  if (skills.empty()) return {};
  // Two budgets: the built-ins alone would fill one shared cap, and the user's own skills are
  // the ones the model cannot learn of any other way. A line that does not fit is left out
  // whole and named, so the model knows the skill exists and can still run it by name.
  std::size_t used[2] = {0, 0};
  const std::size_t caps[2] = {IndexMaxChars, BuiltinIndexMaxChars};
  std::string lines;
  std::vector<std::string> left_out;
  for (const auto& s : skills) {
    const int kind = s.Scope == kScopeBuiltin ? 1 : 0;
    const std::string line = indexLine(s);
    // The line break counts from the second line of a kind on, so three lines of 135 cost 135 +
    // 136 + 136 = 407.
    const std::size_t cost = runeCount(line) + (used[kind] > 0 ? 1 : 0);
    if (used[kind] + cost > caps[kind]) {
      // The loop goes on after a miss, so a shorter line further down can still use the space that
      // is left.
      left_out.push_back(s.Name);
      continue;
    }
    used[kind] += cost;
    if (!lines.empty()) lines += "\n";
    lines += line;
  }
  if (!left_out.empty()) {
    // The note counts every skill left out but names at most 40: 45 give "45 more", 40 names and a
    // closing ", …".
    constexpr std::size_t kNamedMax = 40;
    std::vector<std::string> named(left_out.begin(),
                                   left_out.begin() + static_cast<std::ptrdiff_t>(std::min(left_out.size(), kNamedMax)));
    std::string note = "… (" + std::to_string(left_out.size()) + " more, not listed for space: " + Join(named, ", ");
    if (left_out.size() > kNamedMax) note += ", …";
    lines += (lines.empty() ? "" : "\n") + note + ")";
  }
  return std::string(kIndexHeader) + lines + "\n```";
}

std::string ApplyIndex(std::string_view prompt, const std::vector<Skill>& skills) {
  std::string block = IndexBlock(skills);
  if (block.empty()) return std::string(prompt);
  return std::string(prompt) + "\n\n" + block;
}

std::string Render(const Skill& skill, std::string_view arguments) {
  std::string out = "# Skill: " + skill.Name;
  if (!skill.Description.empty()) out += "\n> " + skill.Description;
  out += "\n(scope: " + skill.Scope + " · " + skill.Path + ")\n\n" + skill.Body;
  if (!arguments.empty()) out += "\n\nArguments: " + std::string(arguments);
  return out;
}

std::string RenderInline(const Skill& skill, std::string_view arguments) {
  return "<skill-pin name=\"" + skill.Name + "\">\n" + Render(skill, arguments) + "\n</skill-pin>";
}

std::string CleanSkillName(std::string_view raw) {
  std::string text(TrimSpace(raw));
  // Bracketed tags become a blank.
  std::string untagged;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') {
      // A bracket with no partner is kept as ordinary text. A closed tag leaves a blank behind, so
      // "a[x]b" splits into "a" and "b" instead of joining into "ab".
      std::size_t close = text.find(']', i + 1);
      if (close != std::string::npos) {
        untagged += ' ';
        i = close;
        continue;
      }
    }
    untagged += text[i];
  }
  // Split at any white space, Unicode blanks included.
  for (std::string_view word : SplitFields(untagged)) {
    // Only the first character is tested, so "explore," keeps its comma. Reading word[0] relies on
    // SplitFields yielding no empty word.
    const char c = word[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      return std::string(word);
    }
  }
  return {};
}

std::string AvailableNames(const Store& store) {
  // List walks the disk and returns the skills sorted by name with the disabled ones dropped, so
  // the text has the same order and gaps.
  std::vector<std::string> names;
  for (auto& s : store.List()) names.push_back(std::move(s.Name));
  return names.empty() ? "(none — no skills defined)" : Join(names, ", ");
}

}  // namespace vusk::skill
