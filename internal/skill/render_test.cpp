/*
 * Checks the index and injection texts by building skills in memory, rendering them and comparing
 * the result with exact strings. The index tests take the entries out from between the fences and
 * work out from the budgets how far a description is clipped and how many entries fit. Name
 * cleaning runs through a table of inputs and results. The last test goes through a real store
 * over a temporary home, which keeps the skills of the machine it runs on out of the list.
 */
#include "internal/skill/render.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/temp_dir.h"

namespace vusk::skill {
namespace {

// Code points of a UTF-8 text.
std::size_t Runes(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted, so the three bytes of "…" add
  // 1. This count does not depend on the helper the renderer uses.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Scope stays empty unless a test sets it, and IndexBlock charges such a skill to the budget of
// the user's skills.
Skill Named(std::string name, std::string description, std::string run_as = kRunInline) {
  Skill s;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.RunAs = std::move(run_as);
  return s;
}

// The index lines between the opening and the closing fence.
std::string Lines(const std::string& block) {
  const std::size_t open = block.find("```\n");
  EXPECT_NE(open, std::string::npos);
  EXPECT_TRUE(block.ends_with("\n```"));
  // The opening fence with its line break and the closing fence with the break before it are four
  // bytes each, hence the two subtractions.
  return block.substr(open + 4, block.size() - open - 4 - 4);
}

TEST(IndexBlock, ClipsEachLineToItsBudget) {
  const std::string name64 = Repeat("n", 64);
  // The cases sit on both sides of the limit. An untagged 64-character name leaves 130 - 64 = 66
  // places, and the 13 of the tag bring that down to 53.
  struct Case {
    std::string run_as;
    std::size_t desc_chars;
    std::string shown;
  } cases[] = {
      {kRunInline, 66, Repeat("描", 66)},
      {kRunInline, 67, Repeat("描", 65) + "…"},
      {kRunSubagent, 53, Repeat("描", 53)},
      {kRunSubagent, 54, Repeat("描", 52) + "…"},
  };
  for (const auto& c : cases) {
    const std::string lines =
        Lines(IndexBlock({Named(name64, Repeat("描", c.desc_chars), c.run_as)}));
    const std::string tag = c.run_as == kRunSubagent ? " [🧬 subagent]" : "";
    EXPECT_EQ(lines, "- " + name64 + tag + " — " + c.shown) << c.desc_chars;
  }
  EXPECT_EQ(Lines(IndexBlock({Named("a", "two\nlines "), Named("b", "  ")})),
            "- a — two lines\n- b — (no description — frontmatter is missing a \"description:\" "
            "line; tell the user to add one)");
  EXPECT_EQ(IndexBlock({}), "");
  EXPECT_EQ(ApplyIndex("base", {}), "base");
  EXPECT_TRUE(ApplyIndex("base", {Named("a", "d")}).starts_with("base\n\n# Skills — "));
}

TEST(IndexBlock, BuiltinsAndOwnSkillsHaveBudgetsOfTheirOwn) {
  // 200 built-ins and 200 user skills of about 130 characters a line: each kind fills its own
  // budget, so user skills are listed however many built-ins come first, and whole lines that
  // do not fit are named in the closing note.
  std::vector<Skill> skills;
  for (const char* prefix : {"builtin", "user"}) {
    for (int i = 0; i < 200; ++i) {
      char name[24];
      std::snprintf(name, sizeof name, "%s-%03d", prefix, i);
      Skill s = Named(name, Repeat("合同审查要点", 30));
      s.Scope = std::string(prefix) == "builtin" ? kScopeBuiltin : kScopeGlobal;
      skills.push_back(std::move(s));
    }
  }
  const std::string lines = Lines(IndexBlock(skills));
  // The 180-character descriptions are all clipped, so both kinds of line come to 136 with the
  // break: 16 + 119 + 1 and 13 + 122 + 1.
  const std::size_t builtin_line = Runes("- builtin-000 — ") + (130 - 11) + 1;  // with its "\n"
  const std::size_t user_line = Runes("- user-000 — ") + (130 - 8) + 1;
  // The first line of a kind is charged no break, so n lines cost 136n - 1 and the cap is raised
  // by 1 before dividing: 8001 / 136 gives 58 built-ins, 6001 / 136 gives 44 user skills.
  const std::size_t builtins_shown = (BuiltinIndexMaxChars + 1) / builtin_line;
  const std::size_t users_shown = (IndexMaxChars + 1) / user_line;
  std::size_t builtins = 0, users = 0;
  for (std::string_view rest = lines; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    builtins += line.starts_with("- builtin-");
    users += line.starts_with("- user-");
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  EXPECT_EQ(builtins, builtins_shown);
  EXPECT_EQ(users, users_shown);
  const std::size_t left_out = 400 - builtins_shown - users_shown;
  // Numbering starts at 0, so with 58 built-ins shown the first one left out is builtin-058.
  char first[24];
  std::snprintf(first, sizeof first, "builtin-%03zu", builtins_shown);
  EXPECT_NE(lines.find("\n… (" + std::to_string(left_out) + " more, not listed for space: " + first + ", "),
            std::string::npos)
      << lines.substr(lines.size() - 300);
  EXPECT_TRUE(lines.ends_with(", …)"));

  // A few of each fit whole: no note.
  skills.resize(3);
  EXPECT_EQ(IndexBlock(skills).find("not listed"), std::string::npos);
}

TEST(Render, InlinePinCarriesTheSkill) {
  Skill s = Named("review", "Look it over");
  s.Scope = kScopeProject;
  s.Path = "/p/.vusk/skills/review/SKILL.md";
  s.Body = "Steps";
  EXPECT_EQ(RenderInline(s, "the diff"),
            "<skill-pin name=\"review\">\n# Skill: review\n> Look it over\n(scope: project · "
            "/p/.vusk/skills/review/SKILL.md)\n\nSteps\n\nArguments: the diff\n</skill-pin>");
  // Without a description and arguments their lines must vanish completely, leaving no empty quote
  // or label.
  s.Description.clear();
  EXPECT_EQ(Render(s, ""), "# Skill: review\n(scope: project · /p/.vusk/skills/review/SKILL.md)\n\nSteps");
}

TEST(CleanSkillName, KeepsTheBareIdentifier) {
  struct Case {
    const char* raw;
    const char* clean;
  } cases[] = {
      {"review", "review"},
      {"[🧬 subagent] review", "review"},
      {"  explore [🧬 subagent]", "explore"},
      {"explore,", "explore,"},
      {"`review`", ""},
      {"[🧬 subagent]", ""},
      {"　review", "review"},  // an ideographic space
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanSkillName(c.raw), c.clean) << c.raw;
}

TEST(AvailableNames, ListsOrSaysNone) {
  vusk::testing::TempDir dir;
  std::ostringstream sink;
  Options o{.HomeDir = dir.path().string(), .DisableBuiltins = true, .Stderr = &sink};
  EXPECT_EQ(AvailableNames(Store(o)), "(none — no skills defined)");
  o.DisableBuiltins = false;
  // The names come in the wrong order and one is invalid: the store sorts the first two and drops
  // the third.
  o.Builtins = [] {
    return std::vector<Skill>{{.Name = "b", .Description = "x"}, {.Name = "a", .Body = "body"},
                              {.Name = "-not a name"}};
  };
  EXPECT_EQ(AvailableNames(Store(o)), "a, b");
}

}  // namespace
}  // namespace vusk::skill
