/*
 * Tests the path from registry to skill: which registered names are picked, how a name list is
 * normalised, and which skills receive the tools and the hint. StubTool stands in for real tools,
 * while the skills are the real ones from ProgramSkills.
 */
#include "internal/builtinskills/codegraph_tools.h"

#include <gtest/gtest.h>

#include <memory>

namespace vusk::builtinskills {
namespace {

// Only the name and the read-only flag matter to the code under test; the other overrides are
// there because the interface needs them.
class StubTool : public tool::Tool {
 public:
  StubTool(std::string name, bool read_only) : name_(std::move(name)), read_only_(read_only) {}
  std::string Description() const override { return name_; }
  tool::CallResult Execute(const tool::CallContext&, std::string_view) const override {
    return "unused";
  }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return read_only_; }
  std::string Schema() const override { return R"({"type":"object"})"; }

 private:
  std::string name_;
  bool read_only_;
};

skill::Skill Program(const std::string& name) {
  // The temporary vector lives until the loop ends, and the return copies the element out of it.
  for (skill::Skill& skill : ProgramSkills()) {
    if (skill.Name == name) return skill;
  }
  // Records the failure without stopping, so the caller goes on with an empty skill.
  ADD_FAILURE() << "no program skill " << name;
  return {};
}

TEST(CodeGraphTools, ReadToolsKeepOnlyReadOnlyCodeGraphNames) {
  tool::Registry registry;
  // Two entries should survive. The rewrite tool has a matching prefix but is not read-only, and
  // the others lack the prefix at the start of the name, even where "codegraph_" occurs further
  // in.
  const std::pair<const char*, bool> tools[] = {
      {"mcp__codegraph__callers", true}, {"codegraph_impact", true},
      {"codegraph_rewrite", false},      {"mcp__other__codegraph_find", true},
      {"my_codegraph_tool", true},       {"read_file", true},
  };
  for (auto [name, read_only] : tools) registry.Add(std::make_shared<StubTool>(name, read_only));
  EXPECT_EQ(CodeGraphReadTools(&registry),
            (std::vector<std::string>{"codegraph_impact", "mcp__codegraph__callers"}));
  EXPECT_TRUE(CodeGraphReadTools(nullptr).empty());
}

TEST(CodeGraphTools, NormalisedNamesAreTrimmedUniqueAndSorted) {
  EXPECT_EQ(NormalizeExtraToolNames({" b ", "", "a", "b", "\t"}),
            (std::vector<std::string>{"a", "b"}));
}

TEST(CodeGraphTools, LendsToolsAndHintOnceToCodeReadingBuiltinsOnly) {
  // Of these, only the first should be added: review already allows read_file, and the blank is
  // dropped.
  const std::vector<std::string> names = {"mcp__codegraph__callers", "read_file", " "};
  skill::Skill review = Program("review");
  skill::Skill once = WithCodeGraphTools(review, names);
  // Feeding the result back in shows that neither the tool nor the hint is added twice.
  skill::Skill twice = WithCodeGraphTools(once, names);
  std::vector<std::string> tools = review.AllowedTools;
  tools.push_back("mcp__codegraph__callers");
  EXPECT_EQ(twice.AllowedTools, tools);
  EXPECT_EQ(twice.Body, review.Body + "\n\n" + kCodeGraphHint);

  struct Case {
    const char* what;
    skill::Skill in;
    std::vector<std::string> names;
  };
  skill::Skill project_review = review;
  // Same name and content as the built-in, so only the scope can make the difference.
  project_review.Scope = "project";
  const Case unchanged[] = {
      {"project skill named review", project_review, names},
      {"general skill that reads no code", Program("test"), names},
      {"empty list", review, {}},
      {"blank names only", review, {" ", "\t"}},
  };
  for (const Case& c : unchanged) {
    SCOPED_TRACE(c.what);
    skill::Skill out = WithCodeGraphTools(c.in, c.names);
    EXPECT_EQ(out.AllowedTools, c.in.AllowedTools);
    EXPECT_EQ(out.Body, c.in.Body);
  }
}

}  // namespace
}  // namespace vusk::builtinskills
