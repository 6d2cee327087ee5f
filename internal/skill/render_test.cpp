#include "internal/skill/render.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/temp_dir.h"

namespace vusk::skill {
namespace {

// Code points of a UTF-8 text.
std::size_t Runes(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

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
  return block.substr(open + 4, block.size() - open - 4 - 4);
}

TEST(IndexBlock, ClipsEachLineToItsBudget) {
  const std::string name64 = Repeat("n", 64);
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

TEST(IndexBlock, CutsTwoHundredChineseSkillsAtTheCharacterCap) {
  std::vector<Skill> skills;
  std::size_t total = 0;
  for (int i = 0; i < 200; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "skill-%03d", i);
    skills.push_back(Named(name, Repeat("合同审查要点", 30)));
    if (i > 0) total += 1;
    total += Runes("- " + std::string(name) + " — ") + (130 - 9 - 1) + 1;
  }
  const std::string lines = Lines(IndexBlock(skills));
  const std::string note = "\n… (truncated " + std::to_string(total - IndexMaxChars) + " chars)";
  ASSERT_TRUE(lines.ends_with(note)) << lines.substr(lines.size() - 80);
  EXPECT_EQ(Runes(lines.substr(0, lines.size() - note.size())), IndexMaxChars);
}

TEST(Render, InlinePinCarriesTheSkill) {
  Skill s = Named("review", "Look it over");
  s.Scope = kScopeProject;
  s.Path = "/p/.vusk/skills/review/SKILL.md";
  s.Body = "Steps";
  EXPECT_EQ(RenderInline(s, "the diff"),
            "<skill-pin name=\"review\">\n# Skill: review\n> Look it over\n(scope: project · "
            "/p/.vusk/skills/review/SKILL.md)\n\nSteps\n\nArguments: the diff\n</skill-pin>");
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
  o.Builtins = [] {
    return std::vector<Skill>{{.Name = "b", .Description = "x"}, {.Name = "a", .Body = "body"},
                              {.Name = "-not a name"}};
  };
  EXPECT_EQ(AvailableNames(Store(o)), "a, b");
}

}  // namespace
}  // namespace vusk::skill
