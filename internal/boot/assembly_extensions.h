// The extensions of one controller: the output style and the legal-research policy of its
// system prompt, the skill stores and their index, the custom slash commands, and the optional
// tools (task and parallel_tasks, the skill tools, slash_command, install_source) that a full
// build registers at once and an economy build offers through connect_tool_source.
//
//   auto ext = Extensions::New({.wiring = sub, .registry = registry, ...});
//   if (!economy) ext->AddTaskTool();                  // after the language-server tools
//   ext->AddSessionTools(economy);                     // after ask
//   ext->Offer(sources);                               // economy: skills, task, install, web_fetch
//
// Invariant: each enabler registers its tools at most once; the extensions hold the registry
// only weakly, because the registry holds the tools that hold the extensions.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/boot/subagent_runner.h"
#include "internal/boot/token_mode.h"
#include "internal/command/command.h"
#include "internal/config/config.h"
#include "internal/control/autoplan_classifier.h"
#include "internal/control/controller.h"
#include "internal/installsource/installer.h"
#include "internal/outputstyle/outputstyle.h"
#include "internal/permission/gate.h"
#include "internal/plugin/client.h"
#include "internal/skill/skill.h"
#include "internal/tool/builtin/workspace.h"
#include "internal/tool/registry.h"

namespace vusk::boot {

// The configured output style (agent.output_style) from the style folders; none for a blank
// name, "default" or an unknown one.
std::optional<outputstyle::OutputStyle> ConfiguredOutputStyle(const config::Config& cfg);

// The binding policy about which legal database the agent consults first, from the enabled
// configured tool servers and the caller's own; empty when none is a known legal source.
std::string LegalResearchPolicy(const config::Config& cfg, const std::vector<plugin::Spec>& extra,
                                bool economy, const std::set<std::string>& disabled);

// The prompt with, each after a blank line, the legal-research policy and the skill index
// (either left out when empty).
std::string AppendPolicyAndSkills(std::string prompt, const std::string& policy, const std::string& index);

// The store of the enabled skills with the listing it gave now, and the store of all skills
// (disabled ones too, with warnings dropped), which the controller lists when asked.
struct SkillStores {
  std::shared_ptr<skill::Store> enabled;
  std::shared_ptr<skill::Store> all;
  std::vector<skill::Skill> skills;
};
SkillStores NewSkillStores(const config::Config& cfg, const std::string& root, std::ostream* warn);

// Asks the controller's approvals once the controller exists and a front end turned
// interactive approval on; otherwise nobody can answer, and the answer is no. install_source
// confirms server commands through it, and the planner's gate follows it.
class ControllerApprover : public permission::Approver {
 public:
  void Bind(std::weak_ptr<control::Controller> c);
  // Whether someone can answer now.
  bool Interactive();
  Result<permission::Approval> Approve(const Context& ctx, std::string_view tool, std::string_view subject,
                                       std::string_view args, std::string_view reason) override;
  Result<permission::Approval> ApproveCall(const Context& ctx, std::string_view tool, std::string_view subject,
                                           std::string_view args, const permission::AskDetail& detail) override;

 private:
  std::shared_ptr<control::Controller> Controller();
  std::mutex mu_;
  std::weak_ptr<control::Controller> controller_;
};

// The gate of `policy` that asks through `approver` while approval is interactive and refuses
// what needs asking (naming the rule that would allow it) while it is not.
std::shared_ptr<agent::Gate> FollowingGate(const permission::Policy& policy,
                                           std::shared_ptr<ControllerApprover> approver);

struct ExtensionSetup {
  std::shared_ptr<const SubagentWiring> wiring;
  std::shared_ptr<tool::Registry> registry;
  SkillStores skills;
  std::vector<command::Command> commands;
  // How install_source connects an installed tool server into the session and disconnects one;
  // absent: installed servers start with the next session.
  installsource::MCPConnector connect_server;
  installsource::OnDisconnectFunc disconnect_server;
  builtin::Workspace workspace;           // web_fetch on demand
  std::vector<std::string> enabled_builtins;  // tools.enabled
  std::shared_ptr<ControllerApprover> approver;
};

// The auto-plan classifier of a full build whose agent.auto_plan is not "off" and which names
// agent.auto_plan_classifier; none otherwise.
Result<std::shared_ptr<control::AutoPlanClassifier>> NewAutoPlanClassifier(const SubagentWiring& w, bool economy,
                                                                          event::SinkPtr sink);

// What runs the user's turns: the agent itself, or with a planner model the coordinator of the
// planner and the agent, with the label naming both. The planner's tools pass `planner_gate`.
struct TurnRunner {
  std::shared_ptr<agent::Runner> runner;
  std::string label;
};
Result<TurnRunner> NewTurnRunner(const SubagentWiring& w, bool economy, std::shared_ptr<agent::Agent> executor,
                                 const agent::Options& executor_options, const std::string& memory_block,
                                 std::shared_ptr<control::AutoPlanClassifier> classifier,
                                 std::shared_ptr<agent::Gate> planner_gate, event::SinkPtr sink);

class Extensions {
 public:
  static std::shared_ptr<Extensions> New(ExtensionSetup setup);

  // task and parallel_tasks; the message for the model.
  std::string AddTaskTool();
  // install_source; the message for the model.
  std::string AddInstallSourceTool();
  // run_skill, read_skill, install_skill, the dedicated skill tools and slash_command with the
  // skills; the message for the model (it carries the skill index).
  std::string AddSkillTools();
  // slash_command over the custom commands, after the enabled skills when `with_skills`.
  void AddSlashCommandTool(bool with_skills);
  // The tools a build registers after ask: in economy mode slash_command with the commands
  // only; in full mode install_source and the skill tools.
  void AddSessionTools(bool economy);
  // Fills the skills, task, install and web_fetch slots of the tool-source connector.
  void Offer(ToolSources& sources);

 private:
  explicit Extensions(ExtensionSetup setup)
      : s_(std::move(setup)),
        weak_registry_(s_.registry),
        skills_(std::make_shared<const std::vector<skill::Skill>>(std::move(s_.skills.skills))) {
    s_.registry.reset();
  }
  ExtensionSetup s_;
  std::weak_ptr<tool::Registry> weak_registry_;
  // The enabled skills the build listed (moved here from s_.skills): shared with the
  // slash_command entries, so every skill's text is held once.
  std::shared_ptr<const std::vector<skill::Skill>> skills_;
  // What enabling the skill tools found: they were added now, had been added before, or the
  // session is closed.
  // `listed`: the enabled store's listing when it was just made (the build's); nullptr lists
  // again.
  enum class SkillTools { added, already, closed };
  SkillTools EnableSkillTools(const std::vector<skill::Skill>* listed);

  std::weak_ptr<Extensions> self_;
  std::mutex mu_;  // the flags below
  bool task_added_ = false;
  bool skills_added_ = false;
  bool install_added_ = false;
};

}  // namespace vusk::boot
