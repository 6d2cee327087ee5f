/*
 * Runs skills as subagents and resolves the provider they use. NewSubagentWiring fixes the values
 * one build shares, and NewSkillRunner and NewSkillProfile wrap them in callbacks. A call passes
 * through RunSkill, which locks the registry, settles model and effort, and has PrepareSkillRun
 * supply a continued, forked, fresh or memory-only run. The agent then works in that run's
 * session, and the outcome is stored before the run is released.
 */
#include "internal/boot/subagent_runner.h"

#include <algorithm>

#include "internal/agent/reasoning_language.h"
#include "internal/agent/subagent_tools.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/boot/provider_build.h"
#include "internal/boot/subagent_settings.h"
#include "internal/builtinskills/codegraph_tools.h"
#include "internal/config/effort.h"

namespace vusk::boot {
namespace {

// Where the run of one skill call stands: prepared, stored or kept in memory only.
Result<agent::SubagentRunPtr> PrepareSkillRun(const SubagentWiring& w, const tool::CallContext& ctx,
                                              const skill::Skill& s, const std::string& prompt,
                                              const std::shared_ptr<tool::Registry>& reg,
                                              const std::pair<std::string, std::string>& profile,
                                              const std::string& continue_from, const std::string& fork_from) {
  const std::string parent = agent::ParentSession(ctx);
  // A stored run needs both a store and a parent session to belong to. Otherwise the run lives in
  // memory and its Ref is left unset, which RunSkill later takes as nothing to record.
  if (w.store && !parent.empty()) {
    // Records the effective identity, not the raw profile: with a blank profile the run is filed
    // under the build's own model.
    auto [model, effort] = SubagentIdentity(w, profile.first, profile.second);
    agent::SubagentSpec spec{.Kind = "skill",
                             .Name = s.Name,
                             .WorkspaceRoot = w.root,
                             .ParentSession = parent,
                             .ParentToolCallID = agent::CallContext(ctx).parentID,
                             .SystemPrompt = prompt,
                             .Registry = reg,
                             .Model = model,
                             .Effort = effort};
    // RunSkill has already refused a call that gives both references, so the order of these two
    // checks hides nothing.
    if (!continue_from.empty()) return w.store->PrepareContinue(continue_from, spec);
    if (!fork_from.empty()) return w.store->PrepareFork(fork_from, spec);
    return w.store->PrepareFresh(spec);
  }
  // Starting fresh here would silently drop the earlier conversation the caller asked for, so the
  // call is refused.
  if (!continue_from.empty() || !fork_from.empty()) {
    return Error::New("continue_from/fork_from require a persisted session; none is active in this run");
  }
  auto run = std::make_shared<agent::SubagentRun>();
  std::vector<provider::Message> seed;
  // An empty prompt gives an empty session, not a blank system message.
  if (!prompt.empty()) seed.push_back(provider::Message{.Role = provider::kRoleSystem, .Content = prompt});
  run->Session = std::make_shared<sessionfile::Session>(std::move(seed));
  return run;
}

Result<std::string> RunSkill(const SubagentWiring& w, const tool::CallContext& ctx, const skill::Skill& given,
                             const std::string& task, const skill::SubagentRunOptions& opts) {
  // The wiring holds the registry weakly, so the lock fails once the session has closed. The local
  // strong reference keeps the registry alive for the whole call.
  std::shared_ptr<tool::Registry> parent_reg = w.registry.lock();
  if (!parent_reg) return Error::New("session closed");
  const skill::Skill s =
      builtinskills::WithCodeGraphTools(given, builtinskills::CodeGraphReadTools(parent_reg.get()));

  std::pair<std::string, std::string> profile{SubagentModelRef(w.cfg.get(), s), SubagentEffortRef(w.cfg.get(), s)};
  // Provider, price and context window start as the build's own and are replaced together, so
  // price and window keep matching the provider in use.
  agent::SubagentRuntime rt{w.provider, w.entry.PriceForModel(w.entry.Model), w.entry.ContextWindow};
  if (!profile.first.empty() || !profile.second.empty()) {
    auto resolved = ResolveSubagentProvider(w, profile.first, profile.second);
    if (!resolved.ok()) return Error::Wrap("subagent skill " + Quote(s.Name) + " profile", resolved.error());
    rt = std::move(*resolved);
  }
  auto reg = agent::SubagentToolRegistry(parent_reg, s.AllowedTools);

  // Trimmed first, so a reference made of blanks counts as not given in the checks that follow.
  const std::string continue_from(TrimSpace(opts.ContinueFrom));
  const std::string fork_from(TrimSpace(opts.ForkFrom));
  if (!continue_from.empty() && !fork_from.empty()) {
    return Error::New("continue_from and fork_from are mutually exclusive");
  }
  const std::string prompt = WithLegalPolicy(s.Body, w.legal_policy);
  agent::SubagentRunPtr run =
      VUSK_TRY(PrepareSkillRun(w, ctx, s, prompt, reg, profile, continue_from, fork_from));
  // Releases the run on every way out, early error returns included. It is declared after `run`
  // and so destroyed before it, while the reference still holds.
  struct Releaser {
    agent::SubagentRun& run;
    ~Releaser() { run.Release(); }
  } releaser{*run};

  agent::Options ao;
  ao.MaxSteps = SkillSubagentSteps(w.max_steps);
  ao.Temperature = w.cfg ? w.cfg->Agent.Temperature : 0;
  ao.Pricing = rt.Pricing;
  ao.UsageSource = "subagent";
  // The calling agent's gate as it stands: headless unless the front end turned on approvals.
  ao.Gate = ctx.gate ? agent::SubagentGate(ctx) : w.gate;
  ao.ContextWindow = rt.ContextWindow;
  ao.RecentKeep = w.cfg ? w.cfg->Agent.RecentKeep : 0;
  ao.ArchiveDir = w.archive_dir;
  ao.WorkDir = w.root;
  ao.KeepPolicy = w.keep_policy;
  ao.ReasoningLanguage = agent::ReasoningLanguageFromContext(ctx);
  event::SinkPtr sink = agent::NestedSink(ctx, event::Discard());

  // The subagent works in the run's own session, so its messages belong to the run that is saved
  // below.
  Result<std::string> answer = agent::RunSubAgentWithSession(
      tool::TurnValues(ctx, ctx.ctx), rt.Provider, reg, run->Session, task, ao, sink);
  const bool record = w.store && !run->Ref.empty();
  if (!answer.ok()) {
    // A failed save must not hide why the subagent failed, so its error is joined to the answer's
    // error.
    std::optional<Error> saved;
    if (record) {
      if (Status st = w.store->SaveFailed(*run); !st.ok()) saved = st.error();
    }
    return *agent::JoinErrors(answer.error(), saved);
  }
  if (record) {
    // If the finished run cannot be saved, the call fails even though an answer exists. Marking
    // the run as failed is then tried, and a second error is joined to the first.
    if (Status st = w.store->SaveCompleted(*run); !st.ok()) {
      std::optional<Error> failed;
      if (Status f = w.store->SaveFailed(*run); !f.ok()) failed = f.error();
      return *agent::JoinErrors(st.error(), failed);
    }
    // The reference comes with the answer so that a later call can name this run in continue_from
    // or fork_from.
    return "Subagent reference: " + run->Ref + "\n\nFinal answer:\n" + *answer;
  }
  return *answer;
}

}  // namespace

Result<std::shared_ptr<const SubagentWiring>> NewSubagentWiring(SubagentWiring w, const std::string& session_dir,
                                                               std::weak_ptr<jobs::Manager> jobs) {
  w.store = VUSK_TRY(NewSubagentStore(session_dir));
  if (w.store) {
    // The checker captures the job manager weakly, so the store does not keep it alive; once the
    // manager is gone, no session counts as being destroyed.
    w.store->WithDestroyedChecker([jobs](const std::string& session) {
      auto j = jobs.lock();
      return j && j->IsDestroying(session);
    });
  }
  return std::make_shared<const SubagentWiring>(std::move(w));
}

Result<agent::SubagentRuntime> ResolveSubagentProvider(const SubagentWiring& w, const std::string& model,
                                                       const std::string& effort) {
  // Works on a copy, since the wiring is shared by all subagents of the build. A blank model keeps
  // this entry.
  config::ProviderEntry entry = w.entry;
  if (!TrimSpace(model).empty()) {
    std::optional<config::ProviderEntry> found = w.cfg ? w.cfg->ResolveModel(model) : std::nullopt;
    if (!found) return Error::New("unknown model " + Quote(model));
    entry = std::move(*found);
  }
  // Effort is normalized against the entry chosen above, so the model has to be resolved first.
  if (!TrimSpace(effort).empty()) {
    std::string normalized = VUSK_TRY(config::NormalizeEffort(&entry, effort));
    entry.Effort = normalized;
    // Fills in thinking only where the entry leaves it blank; a configured value stays.
    if (entry.Kind == "anthropic" && !TrimSpace(normalized).empty() && TrimSpace(entry.Thinking).empty()) {
      entry.Thinking = "adaptive";
    }
  }
  auto prov = VUSK_TRY(NewProviderWithProxy(entry, w.proxy, w.root));
  return agent::SubagentRuntime{prov, entry.PriceForModel(entry.Model), entry.ContextWindow};
}

std::pair<std::string, std::string> SubagentIdentity(const SubagentWiring& w, const std::string& model,
                                                     const std::string& effort) {
  return SubagentEffectiveIdentity(w.cfg.get(), w.model_name, &w.entry, model, effort);
}

std::optional<event::Profile> SkillProfile(const SubagentWiring& w, const skill::Skill& s) {
  event::Profile p{SubagentModelRef(w.cfg.get(), s), SubagentEffortRef(w.cfg.get(), s)};
  if (p.Model.empty() && p.Effort.empty()) return std::nullopt;
  return p;
}

// 40 gives 20; 9 gives 5, because its half, 4, is under the floor; 0 and negative limits pass
// through unchanged.
int64_t SkillSubagentSteps(int64_t build_steps) {
  if (build_steps < 1) return build_steps;
  return std::max<int64_t>(5, build_steps / 2);
}

std::string WithLegalPolicy(std::string base, const std::string& policy) {
  if (!policy.empty()) base += "\n\n" + policy;
  return base;
}

// The callback owns a share of the wiring, so it can outlive its creator. It forms no ownership
// cycle with the registry, which the wiring holds weakly.
skill::SubagentRunner NewSkillRunner(std::shared_ptr<const SubagentWiring> w) {
  return [w](const tool::CallContext& ctx, const skill::Skill& s, const std::string& task,
             const skill::SubagentRunOptions& opts) { return RunSkill(*w, ctx, s, task, opts); };
}

skill::ProfileResolver NewSkillProfile(std::shared_ptr<const SubagentWiring> w) {
  return [w](const skill::Skill& s) { return SkillProfile(*w, s); };
}

}  // namespace vusk::boot
