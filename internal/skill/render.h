// The text forms of skills the model sees: the skills index pinned in the system prompt and the
// injection of one skill into a turn. Counts are in Unicode code points, never bytes, so a
// Chinese description is clipped at the same visible length as an English one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/skill/skill.h"

namespace vusk::skill {

// The most characters of index lines the prompt carries for the user's and the project's skills,
// and, apart from them, for the built-in skills (whose 50 lines alone take about 7,000).
inline constexpr std::size_t IndexMaxChars = 6000;
inline constexpr std::size_t BuiltinIndexMaxChars = 8000;

// The skills index, or "" for an empty list.
std::string IndexBlock(const std::vector<Skill>& skills);
// The prompt with "\n\n" and the index appended; unchanged when the index is empty.
std::string ApplyIndex(std::string_view prompt, const std::vector<Skill>& skills);
// "# Skill: <name>", the description, scope and path, the body and an "Arguments:" line.
std::string Render(const Skill& skill, std::string_view arguments);
// Render wrapped in <skill-pin name="…"> … </skill-pin>, the form of an inline run.
std::string RenderInline(const Skill& skill, std::string_view arguments);
// The bare identifier of a name the model wrote: bracketed tags such as "[🧬 subagent]" dropped,
// the first word that starts with an ASCII letter or digit; "" when there is none.
std::string CleanSkillName(std::string_view raw);
// The listed names joined by ", ", or "(none — no skills defined)".
std::string AvailableNames(const Store& store);

}  // namespace vusk::skill
