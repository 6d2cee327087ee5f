// The skill tools the model calls: run_skill (inline playbook or subagent run), read_skill
// (inline playbooks only, read-only), install_skill (writes a new SKILL.md) and the dedicated
// subagent tools explore, research, review and security_review.
//
// Every call looks the skill up in the store again, so a skill written this turn runs at once.
// Subagent runs go to a `SubagentRunner` the assembly supplies; without one, subagent skills
// fail with a message and inline skills still work.
//
//   auto store = std::make_shared<const skill::Store>(opts);
//   registry.Add(skill::NewRunSkillTool(store, runner));
//   for (auto& t : skill::BuiltinSubagentTools(store, runner)) registry.Add(t);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/event/event.h"
#include "internal/skill/skill.h"
#include "internal/tool/tool.h"

namespace vusk::skill {

// The reference of an earlier subagent run to resume in place or to copy; both empty for a fresh
// run.
struct SubagentRunOptions {
  std::string ContinueFrom;
  std::string ForkFrom;
};

// Runs an isolated subagent whose instructions are the skill's body and whose task is `task`;
// returns its final answer. `ctx` is the call of the tool that asked (its parent session, call
// id, event stream and gate).
using SubagentRunner =
    std::function<Result<std::string>(const tool::CallContext& ctx, const Skill& skill,
                                      const std::string& task, const SubagentRunOptions& opts)>;
// The model and effort a subagent run of the skill shows, or none.
using ProfileResolver = std::function<std::optional<event::Profile>(const Skill& skill)>;
// Called after install_skill wrote a skill.
using InstalledHook =
    std::function<void(const std::string& name, const std::string& path, const std::string& scope)>;

using StorePtr = std::shared_ptr<const Store>;

// The tools also implement tool::ProfileResolver where a subagent may run. A null runner,
// resolver or hook is allowed.
tool::ToolPtr NewRunSkillTool(StorePtr store, SubagentRunner runner,
                              ProfileResolver resolver = nullptr);
tool::ToolPtr NewReadSkillTool(StorePtr store);
tool::ToolPtr NewInstallSkillTool(StorePtr store, InstalledHook on_installed = nullptr);
// explore, research, review, security_review in that order, each left out when the store does
// not find its skill (a disabled built-in has no dedicated tool). `listed`: the store's listing
// the caller has just made; without it the store lists again.
std::vector<tool::ToolPtr> BuiltinSubagentTools(StorePtr store, SubagentRunner runner,
                                                ProfileResolver resolver = nullptr,
                                                const std::vector<Skill>* listed = nullptr);

// The text of a new SKILL.md; model, effort and tools are written only for a subagent skill.
std::string RenderSkillFile(std::string_view name, std::string_view description,
                            std::string_view body, std::string_view run_as, std::string_view model,
                            std::string_view effort, const std::vector<std::string>& allowed_tools);

}  // namespace vusk::skill
