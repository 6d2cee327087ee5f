/*
 * Checks how a subagent's model, effort and identity are resolved from configuration and skill,
 * and how the record store treats a run that a former store left open. The resolution tests build
 * a configuration in memory and send tables of cases through the functions. The store test works
 * in a temporary folder: one store writes a running record, and a second one opened on the same
 * folder reads it back.
 */
#include "internal/boot/subagent_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vusk::boot {
namespace {

using Strings = std::vector<std::string>;

TEST(SubagentSettingsTest, ModelKeys) {
  // The trimmed name comes first and a reading equal to an earlier one is dropped. For
  // "code-review" the hyphen reading repeats the name, so two keys remain; the mixed "a_b-c" keeps
  // three.
  EXPECT_EQ(SubagentModelKeys(" code-review "), (Strings{"code-review", "code_review"}));
  EXPECT_EQ(SubagentModelKeys("a_b-c"), (Strings{"a_b-c", "a_b_c", "a-b-c"}));
  EXPECT_EQ(SubagentModelKeys("plain"), (Strings{"plain"}));
  EXPECT_TRUE(SubagentModelKeys("  ").empty());
}

TEST(SubagentSettingsTest, ModelAndEffortReferences) {
  config::Config cfg;
  cfg.Agent.SubagentModel = " all/m ";
  // The table says "code_review" while the skill is called "code-review", so a hit proves the
  // underscore reading is looked up too. The blank entry has to count as absent, which lets the
  // skill's own model through.
  cfg.Agent.SubagentModels = {{"code_review", " review/m "}, {"blank", "  "}};
  cfg.Agent.SubagentEffort = "low";
  cfg.Agent.SubagentEfforts = {{"code-review", "high"}};
  struct Case {
    const char* name;
    const config::Config* cfg;
    skill::Skill skill;
    std::string model;
    std::string effort;
  };
  const Case cases[] = {
      {"table entry ahead of the skill's own", &cfg,
       {.Name = "code-review", .Model = "own/m", .Effort = "max"}, "review/m", "high"},
      {"skill's own ahead of the shared value", &cfg, {.Name = "blank", .Model = " own/m ", .Effort = "max"},
       "own/m", "max"},
      {"shared value last", &cfg, {.Name = "other"}, "all/m", "low"},
      {"without a configuration only the skill", nullptr,
       {.Name = "code-review", .Model = " own/m ", .Effort = ""}, "own/m", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SubagentModelRef(c.cfg, c.skill), c.model);
    EXPECT_EQ(SubagentEffortRef(c.cfg, c.skill), c.effort);
  }
}

TEST(SubagentSettingsTest, EffectiveIdentity) {
  config::Config cfg;
  cfg.Providers.push_back({.Name = "ds", .Kind = "openai", .BaseURL = "https://x/v1", .Model = "m1",
                           .Models = {"m1", "m2"}});
  cfg.Providers.push_back({.Name = "other", .Kind = "openai", .BaseURL = "https://y/v1", .Model = "o1"});
  // Taken after the last push_back, because a vector that grows may move its entries and leave
  // this reference dangling.
  const config::ProviderEntry& base = cfg.Providers[0];
  struct Case {
    const char* name;
    const config::Config* cfg;
    std::string requested;
    std::string want;
  };
  const Case cases[] = {
      {"base reference when nothing is asked", &cfg, "", "ds/m1"},
      {"known reference takes its provider", &cfg, " other/o1 ", "other/o1"},
      {"unknown reference keeps the base provider", &cfg, "not-a-model", "ds/not-a-model"},
      {"without configuration the request replaces the model", nullptr, " x9 ", "ds/x9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SubagentEffectiveIdentity(c.cfg, "ds/m1", &base, c.requested, "").first, c.want);
  }
  EXPECT_EQ(SubagentEffectiveIdentity(nullptr, " ref ", nullptr, "", "").first, "ref");
}

TEST(SubagentSettingsTest, StoreClosesRunsLeftRunning) {
  auto none = NewSubagentStore("   ");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);

  vusk::testing::TempDir dir;
  std::string ref;
  {
    // The first store lives only in this block, so it is gone before the second one opens the
    // folder. Only the run's reference is carried out.
    auto earlier = agent::SubagentStore::ForSessionDir(dir.path().string());
    agent::SubagentSpec spec;
    spec.Kind = "task";
    spec.Name = "task";
    spec.WorkspaceRoot = dir.path().string();
    spec.ParentSession = "parent";
    spec.ParentToolCallID = "call-1";
    spec.SystemPrompt = "You are a sub-agent.";
    auto run = earlier->PrepareFresh(spec);
    ASSERT_TRUE(run.ok()) << run.error().Text();
    ASSERT_TRUE(earlier->MarkRunning(**run).ok());
    ref = (*run)->Ref;
  }  // the earlier process is gone with its run still "running"
  // The blanks around the path check that the folder is trimmed before use.
  auto store = NewSubagentStore(" " + dir.path().string() + " ");
  ASSERT_TRUE(store.ok()) << store.error().Text();
  ASSERT_NE(*store, nullptr);
  EXPECT_EQ((*store)->LoadMeta(ref)->Status, "interrupted");
}

}  // namespace
}  // namespace vusk::boot
