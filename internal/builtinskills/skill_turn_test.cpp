// A built-in legal playbook run through the agent loop: the model sees the skills index in its
// system prompt, calls run_skill, and the next request carries the pinned playbook.
#include <gtest/gtest.h>

#include <sstream>

#include "internal/agent/agent.h"
#include "internal/agent/agent_test_support.h"
#include "internal/builtinskills/builtinskills.h"
#include "internal/skill/render.h"
#include "internal/skill/tools.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtinskills {
namespace {

using namespace agent::testpeer;

TEST(BuiltinSkillTurn, RunSkillOfContractReviewPinsTheEmbeddedPlaybook) {
  testing::TempDir dir;
  std::ostringstream warnings;
  auto store =
      std::make_shared<const skill::Store>(skill::Options{.HomeDir = (dir / "home").string(),
                                                          .ProjectRoot = (dir / "proj").string(),
                                                          .Stderr = &warnings,
                                                          .Builtins = BuiltinSkills});
  auto registry = std::make_shared<tool::Registry>();
  registry->Add(skill::NewRunSkillTool(store, nullptr));

  const std::string system = skill::ApplyIndex("你是律师助理。", store->List());
  auto session = std::make_shared<sessionfile::Session>(
      std::vector<provider::Message>{{.Role = provider::kRoleSystem, .Content = system}});
  auto provider = std::make_shared<ScriptedProvider>(std::vector<Reply>{
      {Call("call_1", "run_skill",
            R"({"name":"cn-contract-review","arguments":"--side 甲方 审查附件采购合同"})"),
       UsageChunk(100, "tool_calls")},
      {Text("已按审查流程开始。"), UsageChunk(200)},
  });
  auto a = agent::Agent::New(provider, registry, session, {}, std::make_shared<RecordingSink>());
  ASSERT_TRUE(a->Run(tool::CallContext{}, "请审查这份合同").ok());

  std::optional<skill::Skill> review = store->Read("cn-contract-review");
  ASSERT_TRUE(review);
  const std::string pinned = skill::RenderInline(*review, "--side 甲方 审查附件采购合同");
  EXPECT_TRUE(
      pinned.starts_with("<skill-pin name=\"cn-contract-review\">\n# Skill: "
                         "cn-contract-review\n> "));
  EXPECT_NE(pinned.find("(scope: builtin · (builtin))"), std::string::npos);

  std::vector<provider::Request> requests = provider->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request offers the tool and indexes the skill in the system prompt.
  ASSERT_FALSE(requests[0].Messages.empty());
  EXPECT_NE(requests[0].Messages[0].Content.find("- cn-contract-review — "), std::string::npos);
  ASSERT_EQ(requests[0].Tools.size(), 1u);
  EXPECT_EQ(requests[0].Tools[0].Name, "run_skill");
  // The follow-up request holds the pinned playbook as the tool's result.
  bool found = false;
  for (const auto& m : requests[1].Messages) {
    if (m.ToolCallID == "call_1") {
      EXPECT_NE(m.Content.find(pinned), std::string::npos) << m.Content.substr(0, 400);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vusk::builtinskills
