// The subagents of one controller: which provider a subagent runs on when it asks for another
// model or effort, the identity its stored run is recorded under, and the runner of skills that
// run as subagents (run_skill and the dedicated skill tools).
//
//   auto sub = std::make_shared<SubagentWiring>(...);   // values of one build
//   registry->Add(skill::NewRunSkillTool(store, NewSkillRunner(sub), NewSkillProfile(sub)));
//
// Invariant: the wiring holds the registry only weakly (the registry holds the tools that hold
// the wiring), so a closed controller frees both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/agent/agent.h"
#include "internal/agent/subagent_store.h"
#include "internal/agent/task_tool.h"
#include "internal/config/config.h"
#include "internal/event/event.h"
#include "internal/jobs/manager.h"
#include "internal/netclient/proxy_settings.h"
#include "internal/skill/tools.h"
#include "internal/tool/registry.h"

namespace vusk::boot {

// What the subagents of one build share; fixed once the build made it.
struct SubagentWiring {
  std::shared_ptr<const config::Config> cfg;
  std::string root;
  std::string model_name;        // the model reference as the build was given it
  config::ProviderEntry entry;   // the build's entry, effort override applied
  netclient::ProxySpec proxy;
  std::shared_ptr<provider::Provider> provider;
  std::weak_ptr<tool::Registry> registry;
  std::shared_ptr<agent::Gate> gate;  // the build's gate, for calls that carry none
  int64_t max_steps = 0;
  agent::KeepPolicy keep_policy = 0;
  std::string legal_policy;
  std::shared_ptr<agent::SubagentStore> store;  // may be null
  std::string archive_dir;
};

// `w` with the subagent store of the session folder (runs an earlier process left running are
// closed as interrupted; that failing fails the build), which asks `jobs` whether a parent
// session is being torn down.
Result<std::shared_ptr<const SubagentWiring>> NewSubagentWiring(SubagentWiring w, const std::string& session_dir,
                                                               std::weak_ptr<jobs::Manager> jobs);

// The provider, price and context window of a subagent that asks for `model` and `effort`
// (blank: the build's own).
Result<agent::SubagentRuntime> ResolveSubagentProvider(const SubagentWiring& w, const std::string& model,
                                                       const std::string& effort);

// (model, effort) a subagent asking for `model` and `effort` is recorded under.
std::pair<std::string, std::string> SubagentIdentity(const SubagentWiring& w, const std::string& model,
                                                     const std::string& effort);

// The model and effort the configuration gives the skill; none when both are blank.
std::optional<event::Profile> SkillProfile(const SubagentWiring& w, const skill::Skill& s);

// A skill subagent's step limit: the build's when below 1, else half of it but at least 5.
int64_t SkillSubagentSteps(int64_t build_steps);

// The prompt a subagent gets: `base`, then a blank line and the legal-research policy when set.
std::string WithLegalPolicy(std::string base, const std::string& policy);

skill::SubagentRunner NewSkillRunner(std::shared_ptr<const SubagentWiring> w);
skill::ProfileResolver NewSkillProfile(std::shared_ptr<const SubagentWiring> w);

}  // namespace vusk::boot
