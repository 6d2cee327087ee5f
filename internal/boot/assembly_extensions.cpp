/*
 * Builds the optional parts of one session controller from its configuration and registers
 * optional tools in its tool registry. The first functions prepare prompt text and skill stores;
 * the next ones choose the classifier and the runner of turns, either the agent alone or a
 * coordinator with a planner. Approval goes through one approver that is bound to the controller
 * later, so gates and tools made earlier ask it at call time whether someone can answer.
 * Extensions then adds tools, at build time or on demand, and shares the wiring, the skill listing
 * and a weak registry pointer among them. Its flags are tested and set under a mutex, and the
 * registering itself happens after the mutex is released.
 */
#include "internal/boot/assembly_extensions.h"

#include "internal/agent/coordinator.h"
#include "internal/agent/parallel_tasks_tool.h"
#include "internal/agent/subagent_tools.h"
#include "internal/agent/task_tool.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/boot/builtins.h"
#include "internal/boot/provider_build.h"
#include "internal/builtinskills/builtinskills.h"
#include "internal/config/paths.h"
#include "internal/installsource/names.h"
#include "internal/legalrouting/legalrouting.h"
#include "internal/skill/render.h"
#include "internal/skill/tools.h"

namespace vusk::boot {
namespace {

// A registry pointer that does not own: the tools that keep it live inside that registry, and
// an owning pointer would keep the registry alive through its own tools.
std::shared_ptr<tool::Registry> NonOwning(const std::shared_ptr<tool::Registry>& reg) {
  // The aliasing constructor with an empty owner gives a pointer that is not null but has a use
  // count of zero. It neither keeps the registry alive nor notices its end, so only objects that
  // die with the registry may hold it.
  return std::shared_ptr<tool::Registry>(std::shared_ptr<void>(), reg.get());
}

// A stream that takes everything and keeps nothing, and stays good.
std::ostream& DroppedOutput() {
  struct NullBuf : std::streambuf {
    // Returning the character reports success; returning end-of-file would make the stream set its
    // bad bit. No buffer is installed, so every written character arrives here.
    int overflow(int c) override { return c; }
  };
  // Both objects are static because a store is given the stream's address and may use it later.
  // The buffer is declared first, so it is destroyed after the stream that points to it.
  static NullBuf buf;
  static std::ostream out(&buf);
  return out;
}

// The fixed start of the planner's system message; NewTurnRunner may append a planning context to
// it. The adjacent literals join into one string, so each line break the model sees must be
// written out.
constexpr std::string_view kPlannerPrompt =
    "You are the planner in a two-model coding agent.\n"
    "Given a task, produce a concise, ordered plan for the executor model to carry out.\n"
    "Use the read-only tools available to you when the task needs context from the\n"
    "workspace, user rules, or docs; keep that research targeted and stop once you\n"
    "have enough evidence. Do not write full implementations or attempt side effects.\n"
    "Do not ask the user how to trigger the executor and do not say you are waiting\n"
    "for the executor. Output executor-ready instructions: what to do, which files or\n"
    "commands are relevant, expected blockers, and key decisions. Keep it short and\n"
    "actionable.";

// The coordinator as the controller drives it: its planner session follows the conversation's
// audit log and starts afresh when another conversation is installed.
class CoordinatorRunner : public agent::Runner,
                          public control::RunnerAuditBinder,
                          public control::PlannerSessionResetter,
                          public control::RunnerModes {
 public:
  // Takes shared ownership of the coordinator, and every method below only forwards to it. The
  // pointer is used unchecked and so must not be null.
  explicit CoordinatorRunner(std::shared_ptr<agent::Coordinator> c) : c_(std::move(c)) {}
  Status Run(const tool::CallContext& turn, std::string input) override { return c_->Run(turn, std::move(input)); }
  Status BindAudit(std::shared_ptr<sessionaudit::Log> log) override { return c_->BindAudit(std::move(log)); }
  void ResetPlannerSession() override { c_->ResetPlannerSession(); }
  void SetPlanMode(bool on) override { c_->SetPlanMode(on); }
  void SetReasoningLanguage(std::string_view language) override {
    c_->SetReasoningLanguage(language);
  }

 private:
  std::shared_ptr<agent::Coordinator> c_;
};

}  // namespace

std::optional<outputstyle::OutputStyle> ConfiguredOutputStyle(const config::Config& cfg) {
  return outputstyle::Resolve(cfg.Agent.OutputStyle, outputstyle::Dirs());
}

std::string LegalResearchPolicy(const config::Config& cfg, const std::vector<plugin::Spec>& extra,
                                bool economy, const std::set<std::string>& disabled) {
  std::vector<legalrouting::Plugin> connectors;
  for (const config::PluginEntry& p : cfg.Plugins) {
    // A configured server counts as enabled only if it starts automatically and its name is not in
    // the disabled set. Those that fail the test are still listed, with the flag false. The set is
    // matched by exact name.
    connectors.push_back({p.Name, p.URL, p.ShouldAutoStart() && !disabled.contains(p.Name)});
  }
  // The caller's own servers have no auto-start setting to consult, since they are started
  // eagerly; only the disabled set can switch one off.
  for (const plugin::Spec& s : extra) connectors.push_back({s.Name, s.URL, !disabled.contains(s.Name)});
  std::string preferred = legalrouting::NormalizeSource(cfg.Desktop.PrimaryLegalSource);
  // A setting that normalizes to nothing falls back to this source, so Resolve gets a preference
  // in either case.
  if (preferred.empty()) preferred = std::string(legalrouting::kPkulaw);
  std::optional<legalrouting::Route> route = legalrouting::Resolve(preferred, connectors);
  // No route gives an empty string, which AppendPolicyAndSkills skips without leaving a stray
  // blank line.
  if (!route) return {};
  return legalrouting::BuildPolicy(*route, economy);
}

// The separator is written only between texts that exist. Prompt "A", empty policy and index "I"
// give "A", a blank line, then "I"; an empty prompt with policy "P" gives just "P".
std::string AppendPolicyAndSkills(std::string prompt, const std::string& policy, const std::string& index) {
  for (const std::string* piece : {&policy, &index}) {
    if (piece->empty()) continue;
    if (!prompt.empty()) prompt += "\n\n";
    prompt += *piece;
  }
  return prompt;
}

SkillStores NewSkillStores(const config::Config& cfg, const std::string& root, std::ostream* warn) {
  skill::Options o;
  o.ProjectRoot = root;
  o.CustomPaths = cfg.SkillCustomPaths();
  o.ExcludedPaths = cfg.SkillExcludedPaths();
  o.DisabledNames = cfg.DisabledSkillNames();
  o.MaxDepth = static_cast<int>(cfg.SkillMaxDepth());
  o.Stderr = warn;
  o.Builtins = builtinskills::BuiltinSkills;
  SkillStores out;
  out.enabled = std::make_shared<skill::Store>(o);
  // Listed once, before the options change below. Extensions later moves this listing into its
  // shared copy, and the build's skill tools reuse it instead of listing again.
  out.skills = out.enabled->List();
  // The full listing reports nothing: the enabled store has warned about the same files.
  o.DisabledNames.clear();
  o.Stderr = &DroppedOutput();
  out.all = std::make_shared<skill::Store>(o);
  return out;
}

// ---- the classifier and the planner ----

Result<std::shared_ptr<control::AutoPlanClassifier>> NewAutoPlanClassifier(const SubagentWiring& w, bool economy,
                                                                          event::SinkPtr sink) {
  const config::Config& cfg = *w.cfg;
  // The mode is compared trimmed and in lower case, so " OFF " counts as off, while a blank mode
  // does not. The classifier name is tested as it stands.
  if (economy || ToLower(TrimSpace(cfg.Agent.AutoPlan)) == "off" || cfg.Agent.AutoPlanClassifier.empty()) {
    // A null pointer inside a successful result means "no classifier"; callers must tell it apart
    // from an error.
    return std::shared_ptr<control::AutoPlanClassifier>();
  }
  const std::string& ref = cfg.Agent.AutoPlanClassifier;
  std::optional<config::ProviderEntry> entry = cfg.ResolveModel(ref);
  // A name that resolves to nothing is an error and is not treated as a missing classifier, so a
  // misspelled setting shows up.
  if (!entry) return Error::New("auto_plan_classifier " + Quote(ref) + " is not a configured provider");
  auto prov = NewProviderWithProxy(*entry, w.proxy, w.root);
  if (!prov.ok()) return Error::Wrap("auto_plan_classifier " + Quote(ref), prov.error());
  return control::NewBillableProviderAutoPlanClassifier(*prov, entry->PriceForModel(entry->Model), std::move(sink));
}

Result<TurnRunner> NewTurnRunner(const SubagentWiring& w, bool economy, std::shared_ptr<agent::Agent> executor,
                                 const agent::Options& executor_options, const std::string& memory_block,
                                 std::shared_ptr<control::AutoPlanClassifier> classifier,
                                 std::shared_ptr<agent::Gate> planner_gate, event::SinkPtr sink) {
  const config::Config& cfg = *w.cfg;
  // The default answer, returned unchanged by the early exits below: the agent runs turns itself
  // under its own model's name. The executor is copied here, which lets it be moved into the
  // coordinator later.
  TurnRunner out{executor, w.entry.Model};
  const std::string& ref = cfg.Agent.PlannerModel;
  if (ref.empty() || economy) return out;
  std::optional<config::ProviderEntry> planner = cfg.ResolveModel(ref);
  if (!planner) return Error::New("planner_model " + Quote(ref) + " is not a configured provider");
  // The resolved model names are compared, not the configured references. Two different references
  // that resolve to the same model therefore give no planner.
  if (planner->Model == w.entry.Model) return out;
  auto prov = NewProviderWithProxy(*planner, w.proxy, w.root);
  if (!prov.ok()) return Error::Wrap("planner " + Quote(ref), prov.error());

  std::string prompt(kPlannerPrompt);
  // Trimming happens after joining, so two blank pieces leave nothing and the heading below is
  // omitted. An empty memory block with policy "P" gives just "P", without leading blank lines.
  const std::string context(TrimSpace(memory_block + "\n\n" + w.legal_policy));
  if (!context.empty()) prompt += "\n\n# Planning context\n\n" + context;
  // The planner gets a session of its own that begins with only this system message, so its
  // history stays separate from the executor's.
  auto session = std::make_shared<sessionfile::Session>(
      std::vector<provider::Message>{provider::Message{.Role = provider::kRoleSystem, .Content = prompt}});
  auto reg = w.registry.lock();
  auto planner_tools = agent::PlannerToolRegistry(reg);

  // The planner has its own step limit, gate and context window; the compaction settings, folders,
  // keep policy, reasoning language and image resolver follow the executor. A new executor option
  // reaches the planner only if it is copied here.
  agent::Options po;
  po.MaxSteps = cfg.Agent.PlannerMaxSteps;
  po.MaxStepsKey = "agent.planner_max_steps";
  po.Gate = std::move(planner_gate);
  // The window is that of the planner's model, because the planner's history has to fit there and
  // not in the executor's.
  po.ContextWindow = planner->ContextWindow;
  po.SoftCompactRatio = executor_options.SoftCompactRatio;
  po.CompactRatio = executor_options.CompactRatio;
  po.CompactForceRatio = executor_options.CompactForceRatio;
  po.RecentKeep = executor_options.RecentKeep;
  po.ArchiveDir = executor_options.ArchiveDir;
  po.WorkDir = executor_options.WorkDir;
  po.KeepPolicy = executor_options.KeepPolicy;
  po.ReasoningLanguage = executor_options.ReasoningLanguage;
  po.ResolveImage = executor_options.ResolveImage;
  auto coordinator = agent::Coordinator::New(*prov, session, planner->PriceForModel(planner->Model), planner_tools,
                                             std::move(po), std::move(executor), cfg.Agent.Temperature,
                                             std::move(sink), control::NewPlannerGate(std::move(classifier)));
  // Replaces the executor set above as the runner; the coordinator now holds the executor. The
  // adapter offers the controller the audit, reset and mode interfaces beside Run.
  out.runner = std::make_shared<CoordinatorRunner>(std::move(coordinator));
  // With executor model "a" and planner model "b" the label reads "a + planner b".
  out.label = w.entry.Model + " + planner " + planner->Model;
  return out;
}

// ---- approvals ----

void ControllerApprover::Bind(std::weak_ptr<control::Controller> c) {
  std::lock_guard lock(mu_);
  controller_ = std::move(c);
}

std::shared_ptr<control::Controller> ControllerApprover::Controller() {
  std::lock_guard lock(mu_);
  return control::Controller::Borrow(controller_);
}

bool ControllerApprover::Interactive() {
  // A null controller, either not yet bound or already gone, counts as nobody being there.
  auto c = Controller();
  return c && c->InteractiveApproval();
}

Result<permission::Approval> ControllerApprover::Approve(const Context& ctx, std::string_view tool,
                                                         std::string_view subject, std::string_view args,
                                                         std::string_view reason) {
  // Wraps the plain reason in the detail form, so both entry points share one path and the same
  // interactive check.
  return ApproveCall(ctx, tool, subject, args, permission::AskDetail{.reason = std::string(reason)});
}

Result<permission::Approval> ControllerApprover::ApproveCall(const Context& ctx, std::string_view tool,
                                                             std::string_view subject, std::string_view args,
                                                             const permission::AskDetail& detail) {
  // Checked before any prompt is opened, so an unattended session gets an error at once and does
  // not wait for an answer.
  if (!Interactive()) return Error::New("nobody is there to approve " + std::string(tool) + " in this session");
  std::weak_ptr<control::Controller> weak;
  {
    // The lock covers only the copy of the pointer. Held through the wait below, it would block
    // Bind and Interactive for as long as the prompt stays open.
    std::lock_guard lock(mu_);
    weak = controller_;
  }
  // The wait holds the controller weakly: a front end may let it go while the prompt is open.
  return control::Controller::RequestApprovalFor(weak, ctx, std::string(tool), std::string(subject),
                                                 std::string(args), detail);
}

namespace {

// Chooses between two ready gates and keeps no mode of its own.
class Following : public agent::Gate {
 public:
  Following(std::shared_ptr<agent::Gate> headless, std::shared_ptr<agent::Gate> asking,
            std::shared_ptr<ControllerApprover> approver)
      : headless_(std::move(headless)), asking_(std::move(asking)), approver_(std::move(approver)) {}
  tool::GateDecision Check(const Context& ctx, std::string_view tool, std::string_view args, bool read_only,
                           bool talks_outside) override {
    // The choice is made anew for each check, so turning interactive approval on or off takes
    // effect at the next tool call without rebuilding the gate.
    return (approver_->Interactive() ? asking_ : headless_)->Check(ctx, tool, args, read_only, talks_outside);
  }

 private:
  std::shared_ptr<agent::Gate> headless_, asking_;
  std::shared_ptr<ControllerApprover> approver_;
};

}  // namespace

std::shared_ptr<agent::Gate> FollowingGate(const permission::Policy& policy,
                                           std::shared_ptr<ControllerApprover> approver) {
  // Both gates are built from the same policy and differ only in the approver: the first has none,
  // the second asks through the given one.
  return std::make_shared<Following>(agent::PermissionGate(permission::NewGate(policy, nullptr)),
                                     agent::PermissionGate(permission::NewGate(policy, approver)), approver);
}

// ---- the optional tools ----

std::shared_ptr<Extensions> Extensions::New(ExtensionSetup setup) {
  // The constructor is private, so std::make_shared cannot reach it and plain new is used.
  std::shared_ptr<Extensions> e(new Extensions(std::move(setup)));
  // Offer gets its strong pointer from this one, so objects must be made here. It is weak because
  // a strong pointer to itself would keep the object alive forever.
  e->self_ = e;
  return e;
}

std::string Extensions::AddTaskTool() {
  {
    // Testing and setting the flag under one lock means that of two simultaneous calls only one
    // goes on to register the tools.
    std::lock_guard lock(mu_);
    if (task_added_) return "task tool is already enabled.";
    task_added_ = true;
  }
  auto reg = weak_registry_.lock();
  if (!reg) return "task tool is unavailable: the session is closed.";
  const SubagentWiring& w = *s_.wiring;
  const config::Config& cfg = *w.cfg;
  // Looks up the entry named "task" and gives an empty view if there is none. The view points into
  // the configuration map and copies nothing, so the map must stay unchanged while it is used.
  auto task_key = [](const config::StringMap& m) {
    auto it = m.find("task");
    return it == m.end() ? std::string_view() : std::string_view(it->second);
  };
  agent::TaskToolOptions o;
  o.Provider = w.provider;
  o.Pricing = w.entry.PriceForModel(w.entry.Model);
  o.ParentRegistry = NonOwning(reg);
  o.MaxSteps = w.max_steps;
  o.ContextWindow = w.entry.ContextWindow;
  o.SoftCompactRatio = cfg.Agent.SoftCompactRatio;
  o.CompactRatio = cfg.Agent.CompactRatio;
  o.CompactForceRatio = cfg.Agent.CompactForceRatio;
  o.RecentKeep = cfg.Agent.RecentKeep;
  o.Temperature = cfg.Agent.Temperature;
  o.ArchiveDir = w.archive_dir;
  o.WorkDir = w.root;
  o.KeepPolicy = w.keep_policy;
  o.SystemPrompt = WithLegalPolicy(std::string(agent::kTaskSystemPrompt), w.legal_policy);
  // The entry for this tool comes before the general setting. With "task" mapped to "a" and a
  // general model "b" the result is "a"; without the entry it is "b". The effort below follows the
  // same order.
  o.SubagentModel = installsource::firstNonEmpty({task_key(cfg.Agent.SubagentModels), cfg.Agent.SubagentModel});
  o.SubagentEffort = installsource::firstNonEmpty({task_key(cfg.Agent.SubagentEfforts), cfg.Agent.SubagentEffort});
  // The callbacks capture the shared wiring and not this object, so they stay valid on their own.
  // The wiring refers to the registry weakly, so a tool kept in the registry makes no cycle
  // through it.
  auto wiring = s_.wiring;
  o.ResolveProvider = [wiring](const std::string& model, const std::string& effort) {
    return ResolveSubagentProvider(*wiring, model, effort);
  };
  auto task = agent::TaskTool::New(std::move(o));
  task->WithTranscripts(w.store, w.root, w.model_name, w.entry.Effort);
  task->WithTranscriptIdentityResolver([wiring](const std::string& model, const std::string& effort) {
    return SubagentIdentity(*wiring, model, effort);
  });
  reg->Add(task);
  // Built on the same task object, so parallel tasks run with the options, provider resolver and
  // transcripts set up above.
  reg->Add(agent::NewParallelTasksTool(task, NonOwning(reg)));
  return "enabled task.";
}

std::string Extensions::AddInstallSourceTool() {
  {
    std::lock_guard lock(mu_);
    if (install_added_) return "install_source is already enabled.";
    install_added_ = true;
  }
  // Locked for the duration of the registration only; a null result means the registry has been
  // destroyed, which is reported as a closed session.
  auto reg = weak_registry_.lock();
  if (!reg) return "install_source is unavailable: the session is closed.";
  installsource::Options o;
  o.ProjectRoot = s_.wiring->root;
  o.Proxy = s_.wiring->proxy;
  o.ConnectMCP = s_.connect_server;
  o.OnDisconnect = s_.disconnect_server;
  o.CommandApprover = s_.approver;
  reg->Add(installsource::NewTool(std::move(o)));
  return "enabled install_source.";
}

void Extensions::AddSlashCommandTool(bool with_skills) {
  auto reg = weak_registry_.lock();
  // There is no message to return here, so a closed session simply ends the call.
  if (!reg) return;
  // A null skill list stands for "commands only". Otherwise the entries share the listing and do
  // not copy it.
  reg->Add(command::NewSlashCommandTool(
      command::SlashEntries(with_skills ? skills_ : std::shared_ptr<const std::vector<skill::Skill>>(), s_.commands)));
}

Extensions::SkillTools Extensions::EnableSkillTools(const std::vector<skill::Skill>* listed) {
  {
    std::lock_guard lock(mu_);
    if (skills_added_) return SkillTools::already;
    skills_added_ = true;
  }
  auto reg = weak_registry_.lock();
  if (!reg) return SkillTools::closed;
  skill::StorePtr store = s_.skills.enabled;
  // One runner and one profile resolver serve both run_skill and the dedicated subagent tools, so
  // a skill runs under the same wiring by either route.
  skill::SubagentRunner runner = NewSkillRunner(s_.wiring);
  skill::ProfileResolver profile = NewSkillProfile(s_.wiring);
  reg->Add(skill::NewRunSkillTool(store, runner, profile));
  reg->Add(skill::NewReadSkillTool(store));
  reg->Add(skill::NewInstallSkillTool(store));
  for (const auto& t : skill::BuiltinSubagentTools(store, runner, profile, listed)) reg->Add(t);
  // Comes after the flag test, so it happens once per session. In economy mode a slash_command
  // with only the commands was registered at the start; this one adds the skills.
  AddSlashCommandTool(true);
  return SkillTools::added;
}

std::string Extensions::AddSkillTools() {
  // The null listing makes the dedicated tools list the store again, since time may have passed
  // since the build. The index in the messages still comes from the build's listing.
  switch (EnableSkillTools(nullptr)) {
    case SkillTools::closed:
      return "skills are unavailable: the session is closed.";
    case SkillTools::already:
      return "skills are already enabled.\n\n" + skill::IndexBlock(*skills_);
    case SkillTools::added:
      break;
  }
  return "enabled skills. Use run_skill/read_skill or the dedicated skill tools on the next model request.\n\n" +
         skill::IndexBlock(*skills_);
}

void Extensions::AddSessionTools(bool economy) {
  // Economy mode registers only this one tool here; the skill tools and install_source stay
  // available through the slots that Offer fills.
  if (economy) {
    AddSlashCommandTool(false);
    return;
  }
  AddInstallSourceTool();
  // The build has put the skill index in the prompt already: no message is made here, and the
  // build's listing, made a moment ago, stands for the store's.
  (void)EnableSkillTools(skills_.get());
}

void Extensions::Offer(ToolSources& sources) {
  // Held strongly: the extensions hold the registry only weakly, so this makes no cycle.
  std::shared_ptr<Extensions> self = self_.lock();
  // Turns a member function that returns text into the callback form the connector expects. The
  // captured strong pointer keeps the extensions alive as long as a callback exists.
  auto call = [self](std::string (Extensions::*fn)()) {
    return [self, fn](const Context&) -> Result<std::string> { return ((*self).*fn)(); };
  };
  sources.skills = call(&Extensions::AddSkillTools);
  sources.task = call(&Extensions::AddTaskTool);
  sources.install = call(&Extensions::AddInstallSourceTool);
  // Written out separately because it has no flag: whether the tool was already there is learned
  // from the names AddTools returns.
  sources.web_fetch = [e = self](const Context&) -> Result<std::string> {
    // The user's list of enabled tools is checked first, so connecting on demand cannot bring back
    // a tool that the list leaves out.
    if (!BuiltinToolEnabled(e->s_.enabled_builtins, "web_fetch")) {
      return std::string("web_fetch is disabled by [tools].enabled.");
    }
    auto reg = e->weak_registry_.lock();
    if (!reg) return Error::New("session closed");
    // Works on a copy, so the write roots set next do not alter the workspace kept in the setup.
    builtin::Workspace ws = e->s_.workspace;
    ws.WriteRoots = e->s_.wiring->cfg->WriteRootsForRoot(e->s_.wiring->root);
    std::vector<std::string> names = AddTools(*reg, ws.Tools({"web_fetch"}));
    // An empty list means nothing was registered by this call, which is reported as ordinary text
    // and not as an error.
    if (names.empty()) return std::string("web_fetch is already enabled or unavailable.");
    return "enabled " + Join(names, ", ") + ".";
  };
}

}  // namespace vusk::boot
