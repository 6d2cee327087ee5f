/*
 * Builds a ready controller from the caller's options and the workspace's configuration. Build
 * loads the configuration and resolves the model, sets up provider, prompt, sandbox and permission
 * policy, fills the tool registry, and last creates the agent, the turn runner and the controller
 * that holds them. The registry and the job manager are shared pointers handed out early, so parts
 * made first see what is added later. The approver is also handed out early and works only once it
 * is bound to the controller at the end. Process-wide settings for tool servers must be made
 * before the servers are added.
 */
#include "internal/boot/assembly.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <utility>

#include "internal/agent/agent.h"
#include "internal/agent/compaction.h"
#include "internal/attachment/attachment.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/boot/assembly_extensions.h"
#include "internal/boot/assembly_startup.h"
#include "internal/boot/assembly_servers.h"
#include "internal/boot/builtins.h"
#include "internal/boot/notice.h"
#include "internal/boot/provider_build.h"
#include "internal/boot/remember.h"
#include "internal/boot/saved_permissions.h"
#include "internal/boot/token_mode.h"
#include "internal/caseregister/obey.h"
#include "internal/config/child_env.h"
#include "internal/config/fetch.h"
#include "internal/config/legacy_providers.h"
#include "internal/config/load.h"
#include "internal/config/paths.h"
#include "internal/command/command.h"
#include "internal/sessionfile/session.h"
#include "internal/skill/render.h"
#include "internal/hook/trust.h"
#include "internal/instruction/host_checks.h"
#include "internal/agent/ask_tool.h"
#include "internal/history/history.h"
#include "internal/hook/runner.h"
#include "internal/hook/settings.h"
#include "internal/jobs/manager.h"
#include "internal/memory/memory.h"
#include "internal/memory/tools.h"
#include "internal/permission/gate.h"
#include "internal/plugin/client.h"
#include "internal/plugin/server_sandbox.h"
#include "internal/provider/anthropic/client.h"
#include "internal/provider/openai/client.h"
#include "internal/sandbox/sandbox.h"
#include "internal/sessionaudit/audit.h"
#include "internal/tool/builtin/knowledge_base.h"
#include "internal/tool/builtin/search_engine.h"
#include "internal/tool/builtin/workspace.h"
#include "internal/tool/sessiontool/session_tools.h"

namespace vusk::boot {
namespace {

constexpr std::chrono::seconds kDefaultStalledWarning{900};
constexpr std::chrono::seconds kMaxStalledWarning{86400};

// Zero turns the warning off by passing no option at all. An unset or negative value gives the
// default of 900 seconds, and a large one is cut to a day: 100000 becomes 86400.
std::vector<jobs::Option> JobOptions(const config::Config& cfg) {
  auto secs = cfg.Tools.BackgroundJobs.StalledWarningSeconds;
  if (secs && *secs == 0) return {};
  std::chrono::seconds d = kDefaultStalledWarning;
  if (secs && *secs > 0) d = std::min(std::chrono::seconds(*secs), kMaxStalledWarning);
  return {jobs::WithStalledWarningAfter(d)};
}

sandbox::Spec SandboxSpec(const config::Config& cfg, std::string_view root, const std::vector<std::string>& hidden,
                          std::ostream& warn) {
  sandbox::Spec spec;
  // Only the exact word "off" lifts the sandbox; an empty or misspelt value still enforces it.
  spec.Mode = cfg.Sandbox.Bash == "off" ? "off" : "enforce";
  spec.WriteRoots = cfg.WriteRootsForRoot(root);
  spec.Network = cfg.Sandbox.Network;
  spec.HiddenPaths = hidden;
  spec.Shell = sandbox::ResolveShell(cfg.Tools.Shell.Prefer, cfg.Tools.Shell.Path, &warn);
  if (spec.enforce() && !sandbox::Available()) {
    warn << "warning: bash sandbox requested but unavailable on this platform; bash tool calls "
            "will be blocked (fail-closed)\n";
  }
  return spec;
}

// The program's own folders that the model reads without asking, beside the workspace: skills,
// custom commands, the memory documents and the memory store.
std::vector<std::string> ProgramReadRoots(const std::string& root, const SkillStores& skills,
                                          const memory::Set* memories) {
  std::vector<std::string> out;
  if (skills.all) {
    for (const skill::Root& r : skills.all->Roots()) out.push_back(r.Dir);
  }
  for (const std::string& dir : config::CommandDirsForRoot(root)) out.push_back(dir);
  if (memories != nullptr) {
    for (const memory::Source& doc : memories->Docs) out.push_back(doc.Path);
    out.push_back(memories->Store.Dir);
    out.push_back(memories->Store.GlobalDir);
  }
  // Dropped in one pass at the end, so that no source above needs its own check for an unset
  // folder.
  std::erase_if(out, [](const std::string& dir) { return dir.empty(); });
  return out;
}

// An account's own place: the options', else the one the environment names, else `login`.
std::string AccountOr(const std::string& given, const char* env, std::string login) {
  if (!given.empty()) return given;
  if (std::string named = config::cleanEnvDir(env); !named.empty()) return named;
  return login;
}

// The options' hidden places and the environment's, each once.
std::vector<std::string> HiddenPlaces(const Options& o) {
  std::vector<std::string> out;
  for (const std::vector<std::string>& from : {o.HiddenPlaces, config::HiddenPlacesFromEnv()}) {
    for (const std::string& place : from) {
      if (!place.empty() && std::find(out.begin(), out.end(), place) == out.end()) out.push_back(place);
    }
  }
  return out;
}

// Released on every failed way out, so a failed build leaves no job folder or child behind.
struct Unwind {
  std::shared_ptr<jobs::Manager> jobs;
  std::function<void()> cleanup;  // the controller's clean-up chain
  // Set once the controller is about to take over the jobs and the clean-up; from then on the
  // destructor must not touch either.
  bool done = false;
  ~Unwind() {
    if (done) return;
    // The jobs are closed first, while whatever the clean-up chain releases is still there.
    if (jobs) jobs->Close();
    if (cleanup) cleanup();
  }
};

}  // namespace

// An absent setting and an empty list differ: absent keeps errors, while an empty list gives 0 and
// keeps neither kind. Names are trimmed and their flags combined, so "errors" with "user_marked"
// sets both; an unknown name is passed over.
int KeepPolicyFromConfig(const std::optional<std::vector<std::string>>& keep) {
  if (!keep) return agent::kKeepErrors;
  int policy = 0;
  for (const auto& k : *keep) {
    std::string_view t = TrimSpace(k);
    if (t == "errors") policy |= agent::kKeepErrors;
    if (t == "user_marked") policy |= agent::kKeepUserMarked;
  }
  return policy;
}

// The override replaces the configured prompt, the host's context follows it, and the style is
// applied to the two together. The fixed paragraphs come after the style, so whatever a style does
// to the base it cannot drop them.
std::string ComposeSystemPrompt(const std::string& configured, const Options& o, bool economy,
                                const outputstyle::OutputStyle* style) {
  std::string base = o.SystemPromptOverride.empty() ? configured : o.SystemPromptOverride;
  if (!TrimSpace(o.HostContextPrompt).empty()) {
    base = std::string(TrimSpace(base)) + "\n\n" + std::string(TrimSpace(o.HostContextPrompt));
  }
  if (style) base = outputstyle::Apply(base, *style);
  std::string out = base;
  auto append = [&out](std::string_view piece) {
    // The blank line goes in only after existing text, so an empty base does not leave the prompt
    // starting with line breaks.
    if (!out.empty()) out += "\n\n";
    out += piece;
  };
  append(kUserChoicesParagraph);
  append(kReplyLanguageParagraph);
  if (economy) append(kTokenEconomyParagraph);
  return out;
}

Result<permission::Policy> SavedPermissions(std::string_view root) {
  // Both the trust in the folder and the configuration are read anew on each call, so the result
  // shows what is saved now. Only the mode and the three rule lists are filled here, not the
  // folders that Build adds to its own policy.
  const std::string where = ResolveWorkspaceRoot(std::string(root));
  const config::Config cfg = VUSK_TRY(config::LoadForRoot(where, hook::IsTrusted(where)));
  return permission::New(cfg.Permissions.Mode, cfg.Permissions.Allow, cfg.Permissions.Ask, cfg.Permissions.Deny);
}

Result<std::shared_ptr<control::Controller>> Build(const Context& ctx, Options o) {
  std::ostream& warn = o.Stderr ? *o.Stderr : std::cerr;
  // The model clients this program speaks; registering again does nothing.
  openai::Register();
  anthropic::Register();
  const std::string root = ResolveWorkspaceRoot(o.WorkspaceRoot);
  // Read once and used for both the configuration and the hooks, so the two cannot disagree within
  // one build.
  const bool trusted = hook::IsTrusted(root);
  // Reported once the sink exists; neither outcome stops the build.
  const config::MigrationOutcome migrated = config::MigrateLegacyIfNeededForRoot(root);
  // Loaded after the migration, so that it reads the files as the migration left them.
  config::Config cfg = VUSK_TRY(config::LoadForRoot(root, trusted));

  // A workspace in or at a redacted case's folder is that case's conversation: its guard is
  // installed for the process (unless the desktop, which started it, hands it over) and its tool
  // servers start where no name of the case is seen.
  bool own_case = caseregister::ObeyWorkspace(config::AbsPath(root));
  // What its tool servers may not see is decided from the folder of the case she works in,
  // whatever neutral folder they start in.
  std::string conversation = config::AbsPath(root);
  // The folder she started in counts too: a case inside a repository that holds it has the
  // repository as its root, above the case, and is still the case she works in.
  if (o.WorkspaceRoot.empty()) {
    // With an error code current_path does not throw: a working folder that has been deleted just
    // skips the check below.
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    if (!ec && !cwd.empty() && caseregister::ObeyWorkspace(cwd)) {
      // A root that is already a case keeps its place as the conversation; the working folder
      // takes over only when the root was not one.
      if (!own_case) conversation = cwd;
      own_case = true;
    }
  }
  // Has to be set before AddServers below, since what a server may not see depends on it.
  plugin::SetConversationFolder(conversation);
  if (own_case) o.NeutralToolServers = true;
  if (const char* neutral = std::getenv(config::kNeutralToolServersEnv); o.NeutralToolServers || (neutral && neutral == std::string_view("1"))) {
    // Made private and empty once; a server that cannot have it starts all the same, elsewhere.
    const std::string dir = config::ToolServerFolder();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // This form of permissions() replaces the whole mode, so a folder that already existed loses
    // any access for group and others.
    if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (!dir.empty() && !ec) plugin::SetServerFolder(dir);
  }
  const bool economy = NormalizeTokenMode(o.TokenMode) == kTokenModeEconomy;
  const std::set<std::string> disabled = DisabledPluginNames(o.DisabledPlugins);
  const std::string legal_policy = LegalResearchPolicy(cfg, o.ExtraPlugins, economy, disabled);
  const std::string model_name = o.Model.empty() ? cfg.DefaultModel : o.Model;
  // Takes the configuration by pointer and may change its providers, so it has to run before the
  // name is resolved.
  config::NormalizeLegacyMimoCustomProvidersForRefs(&cfg, {model_name});
  std::optional<config::ProviderEntry> found = cfg.ResolveModel(model_name);
  if (!found) {
    return Error::New(std::string(kUnknownModelText) + " " + Quote(model_name) +
                      " (configured: " + ProviderNames(cfg) +
                      "); note: defining [[providers]] replaces the built-in presets, so add a "
                      "[[providers]] entry for it or use a configured name, or run `vusk setup` "
                      "to reconfigure",
                      std::string(kErrUnknownModel));
  }
  config::ProviderEntry entry = std::move(*found);
  // Built from the resolved entry, not from the name asked for, so the controller gets provider
  // and model even when the caller gave a shorter name.
  const std::string model_ref = entry.Name + "/" + entry.Model;
  // An override that is present but empty still replaces the configured effort. Thinking is filled
  // in only for the anthropic kind, only with a non-blank effort, and never over a configured
  // value.
  if (o.EffortOverride) {
    entry.Effort = *o.EffortOverride;
    if (entry.Kind == "anthropic" && !TrimSpace(*o.EffortOverride).empty() &&
        TrimSpace(entry.Thinking).empty()) {
      entry.Thinking = "adaptive";
    }
  }
  // Callers that require a key fail here; for the others a missing key is only a notice below, and
  // the build goes on.
  if (o.RequireKey) VUSK_TRY(cfg.Validate(model_name));

  // Notices can be sent from here on; without a sink in the options they are discarded, so later
  // code need not test for null.
  event::SinkPtr sink = o.Sink ? event::Sync(o.Sink) : event::Discard();
  ReportConfigMigration(sink, migrated);
  RescueLegacyData(sink);
  if (!o.RequireKey && entry.RequiresAPIKey() && entry.APIKey().empty()) {
    EmitNotice(sink, event::Level::Info,
               "model " + Quote(model_name) + " is selected but its API key " + entry.APIKeyEnv +
                   " is not set — requests will fail until you set it");
  }

  ReportHeldBackProjectSettings(sink, cfg);
  ReportUnreadableRules(sink, cfg.Permissions);

  const std::string session_dir = o.SessionDir.empty() ? config::SessionDir() : o.SessionDir;
  ReconcilePendingCleanup(o.CleanupPendingReconciler, session_dir, sink);

  auto balance_client = VUSK_TRY(CheckedBalanceClient(cfg.NetworkProxySpec()));
  auto provider = VUSK_TRY(NewProviderWithProxy(entry, cfg.NetworkProxySpec(), root));
  const std::string configured_prompt = VUSK_TRY(cfg.ResolveSystemPromptForRoot(root));
  auto memories = memory::Load({.CWD = root, .UserDir = AccountOr(o.MemoryUserDir, config::kAccountMemoryDirEnv,
                                                                   config::MemoryUserDir())});
  const std::optional<outputstyle::OutputStyle> style = ConfiguredOutputStyle(cfg);
  SkillStores skills = NewSkillStores(cfg, root, o.Stderr);
  // Put together from the inside out: the base prompt, then the memory, then the legal policy and
  // the skill index. In economy mode the index is passed as an empty text. The style goes in as a
  // pointer into the optional above, null when none is configured.
  const std::string prompt = AppendPolicyAndSkills(
      memory::Compose(ComposeSystemPrompt(configured_prompt, o, economy, style ? &*style : nullptr), memories.get()),
      legal_policy, economy ? "" : skill::IndexBlock(skills.skills));

  // Each VUSK_TRY below that returns early runs this destructor. The clean-up stays empty until
  // there are servers to stop, which the destructor allows for.
  Unwind unwind;
  unwind.jobs = jobs::NewManager(sink, JobOptions(cfg));

  auto registry = std::make_shared<tool::Registry>();
  builtin::Workspace ws;
  ws.Dir = root;
  // The same roots go into the permission policy below, so the tools and the permission check
  // agree on where writing is allowed.
  ws.WriteRoots = cfg.WriteRootsForRoot(root);
  // One list serves the shell sandbox and the permission policy, and when it is not empty it also
  // limits the history search further down.
  const std::vector<std::string> hidden = HiddenPlaces(o);
  ws.Bash = SandboxSpec(cfg, root, hidden, warn);
  // Applied after the configuration, so the option wins over a configured "off". The mode is set
  // as well as the network flag, because the flag is a rule of the sandbox and needs it enforced.
  if (o.ShellOffline) {
    ws.Bash.Mode = "enforce";
    ws.Bash.Network = false;
  }
  // Added to the shell's own list only, not to the policy's hidden places; an empty or relative
  // path is passed over.
  for (const std::string& dir : o.ShellHiddenFolders) {
    if (!dir.empty() && dir[0] == '/') ws.Bash.HiddenPaths.push_back(dir);
  }
  ws.BashTimeout = std::chrono::seconds(cfg.BashTimeoutSeconds());
  ws.BashEnv = config::ChildEnvironment();
  ws.Search = builtin::ResolveSearch(cfg.Tools.Search.Engine, cfg.Tools.Search.RgPath, &warn);
  ws.ProxySpec = cfg.NetworkProxySpec();
  ws.KnowledgeBaseSettings = AccountOr(o.KnowledgeBaseSettings, config::kKnowledgeBaseEnv, "");
  permission::Policy policy =
      permission::New(cfg.Permissions.Mode, cfg.Permissions.Allow, cfg.Permissions.Ask, cfg.Permissions.Deny);
  policy.WorkDir = root;
  policy.WriteRoots = ws.WriteRoots;
  policy.ReadRoots = ProgramReadRoots(root, skills, memories.get());
  policy.SpillParents = {session_dir, config::SessionDir()};
  policy.Hidden = hidden;
  // Its own session folder and knowledge base stay its own inside the places hidden from it.
  policy.HiddenExcept = {session_dir, builtin::knowledgeBaseRoot(ws.KnowledgeBaseSettings)};
  // Copied once all the folders are filled in, so it differs from the original only in its mode,
  // which the approval option can change. The controller is given the original.
  permission::Policy headless = policy;
  headless.Mode = control::EffectivePermissionMode(policy.Mode, o.ToolApprovalMode);
  auto gate = agent::PermissionGate(permission::NewGate(headless, nullptr));

  // Zero and negative values count as not given and fall back to the configured limit.
  const int64_t max_steps = o.MaxSteps >= 1 ? o.MaxSteps : cfg.Agent.MaxSteps;
  // The wiring receives the registry while it is still empty; the tools added below reach it
  // through the shared pointer. The configuration is copied into a shared object because `cfg`
  // itself ends with this call.
  auto wiring = VUSK_TRY(NewSubagentWiring(
      {.cfg = std::make_shared<const config::Config>(cfg), .root = root, .model_name = model_name, .entry = entry,
       .proxy = cfg.NetworkProxySpec(), .provider = provider, .registry = registry, .gate = gate,
       .max_steps = max_steps, .keep_policy = KeepPolicyFromConfig(cfg.Agent.Keep), .legal_policy = legal_policy,
       .archive_dir = config::ArchiveDir()},
      session_dir, unwind.jobs));
  if (economy) {
    std::vector<std::string> lean = TokenEconomyBuiltins(cfg.Tools.Enabled);
    // When nothing enabled belongs to the economy set, AddBuiltins is not called with the empty
    // list; the user is warned and the build goes on.
    if (lean.empty()) {
      warn << "warning: no built-in tool of [tools].enabled is in the economy set; none is "
              "registered\n";
    } else {
      AddBuiltins(*registry, lean, ws, warn);
    }
  } else {
    AddBuiltins(*registry, cfg.Tools.Enabled, ws, warn);
  }
  ServerSet servers = AddServers({.ctx = ctx, .cfg = &cfg, .root = root, .economy = economy,
                                  .disabled = disabled,
                                  .extra = o.ExtraPlugins, .shared_host = o.SharedHost,
                                  .diagnostics = o.Stderr, .registry = registry, .sink = sink,
                                  .start_budget = o.ServerStartBudget});
  // Recorded as soon as the servers exist, so that a failure in any later step still releases
  // them.
  unwind.cleanup = servers.Cleanup();

  // A commands folder that cannot be read is skipped; what loaded is kept.
  const std::vector<command::Command> commands = command::Load(config::CommandDirsForRoot(root), command::kMaxCommandEntries, root).commands;
  // Made now because the extensions and the runner's gate need it, though the controller it asks
  // through does not exist yet. Nothing may ask for approval before Bind.
  auto approver = std::make_shared<ControllerApprover>();
  // The controller lists skills through the stores; the build's listing (every skill's text)
  // goes to the extensions, moved, not copied.
  const std::shared_ptr<skill::Store> skill_store = skills.enabled, all_skill_store = skills.all;
  // The two stores were copied out just above because `skills` is moved from here and must not be
  // read afterwards.
  auto ext = Extensions::New({.wiring = wiring, .registry = registry, .skills = std::move(skills), .commands = commands,
                              .connect_server = servers.Connector(), .disconnect_server = servers.Disconnector(),
                              .workspace = ws, .enabled_builtins = cfg.Tools.Enabled, .approver = approver});
  if (!economy) ext->AddTaskTool();

  // Past conversations, saved memories and questions to the user. A conversation of a desktop
  // account searches only its own session folder, never the folders every conversation of this
  // computer user shares (another account's conversations, their compaction archives).
  const bool own_folder_only = o.SessionsOwnFolderOnly || config::SessionsOwnFolderOnly() || !hidden.empty();
  registry->Add(history::NewTool(history::NewSearcher(
      {.SessionDir = session_dir,
       .GlobalSessionDir = own_folder_only ? std::string() : config::SessionDir(),
       .ArchiveDir = own_folder_only ? std::string() : config::ArchiveDir()})));
  registry->Add(sessiontool::NewListSessionsTool(session_dir));
  registry->Add(sessiontool::NewReadSessionTool(session_dir));
  registry->Add(memory::NewRecallTool(memories->Store));
  registry->Add(memory::NewRememberTool(memories->Store));
  registry->Add(memory::NewForgetTool(memories->Store));
  registry->Add(agent::NewAskTool());
  ext->AddSessionTools(economy);
  // In economy mode the extensions and servers offer their tools as sources, and a single
  // connector tool is registered for them. It comes last because it takes the finished list by
  // move.
  if (economy) {
    ToolSources sources;
    ext->Offer(sources);
    servers.Offer(sources);
    registry->Add(NewToolSourceConnector(std::move(sources)));
  }

  // The callback holds its own copy of the sink, since the runner goes on living in the agent and
  // the controller after this call returns.
  auto hooks = std::make_shared<hook::Runner>(
      hook::Load({.ProjectRoot = root, .Trusted = trusted}), root, nullptr,
      [sink](const std::string& message) { EmitNotice(sink, event::Level::Warn, message); });
  if (!trusted && hook::ProjectDefinesHooks(root)) {
    EmitNotice(sink, event::Level::Info,
               "this project defines hooks but they are not trusted — run /hooks trust to enable "
               "them");
  }

  agent::Options ao;
  ao.MaxSteps = max_steps;
  ao.Temperature = cfg.Agent.Temperature;
  ao.Pricing = entry.PriceForModel(entry.Model);
  ao.Gate = gate;
  ao.ContextWindow = entry.ContextWindow;
  ao.SoftCompactRatio = cfg.Agent.SoftCompactRatio;
  ao.CompactRatio = cfg.Agent.CompactRatio;
  ao.CompactForceRatio = cfg.Agent.CompactForceRatio;
  ao.RecentKeep = cfg.Agent.RecentKeep;
  ao.ArchiveDir = config::ArchiveDir();
  ao.WorkDir = root;
  ao.KeepPolicy = KeepPolicyFromConfig(cfg.Agent.Keep);
  ao.Hooks = hooks;
  ao.Jobs = jobs::ToolJobs(unwind.jobs);
  ao.ReasoningLanguage = cfg.ReasoningLanguage();
  ao.PlanModeAllowedTools = cfg.Agent.PlanModeAllowedTools;
  // The root is captured by value for the same reason: the agent resolves images long after
  // Build's locals are gone.
  ao.ResolveImage = [root](const provider::ImageAttachmentRef& ref) { return attachment::ReadDataURL(root, ref); };
  ao.ProjectChecks = instruction::ExtractHostChecks(memories->Docs);

  // With an empty prompt the session starts with no message at all, not with a blank system
  // message.
  std::vector<provider::Message> seed;
  if (!prompt.empty()) seed.push_back(provider::Message{.Role = provider::kRoleSystem, .Content = prompt});
  auto session = std::make_shared<sessionfile::Session>(std::move(seed));
  auto ag = agent::Agent::New(provider, registry, session, ao, sink);
  auto classifier = VUSK_TRY(NewAutoPlanClassifier(*wiring, economy, sink));
  // This gate starts from the same headless policy as the one made earlier but goes through the
  // approver, so a turn can reach the user once the controller is bound.
  TurnRunner runner = VUSK_TRY(NewTurnRunner(*wiring, economy, ag, ao, memory::Block(memories.get()), classifier,
                                             FollowingGate(headless, approver), sink));

  control::Options co;
  co.Runner = runner.runner;
  co.Executor = ag;
  co.Sink = sink;
  co.Policy = policy;
  co.Label = runner.label;
  co.ModelRef = model_ref;
  co.SystemPrompt = prompt;
  co.SessionDir = session_dir;
  co.Hooks = hooks;
  co.Host = servers.host;
  // The controller gets the same clean-up as the unwinder; the `done` flag keeps a successful
  // build from running it on the way out.
  co.Cleanup = servers.Cleanup();
  co.Commands = commands;
  co.SkillStore = skill_store;
  co.AllSkillStore = all_skill_store;
  co.Classifier = classifier;
  co.Memory = memories;
  // A provider that names its key but has none yet is not asked (a new installation at sign-in).
  if (TrimSpace(entry.APIKeyEnv).empty() || !entry.APIKey().empty()) co.BalanceURL = entry.BalanceURL;
  // The key goes only to the provider's own address or one it is bound to.
  co.BalanceKeyWithheld = !TrimSpace(co.BalanceURL).empty() &&
                          !config::ProviderKeyMayGoTo(entry, entry.BalanceURL);
  // When the key is withheld the address is still passed on, and the flag tells the controller
  // that the key was left out on purpose.
  if (!co.BalanceKeyWithheld) co.BalanceKey = entry.APIKey();
  co.BalanceClient = balance_client;
  co.Jobs = unwind.jobs;
  co.Registry = registry;
  co.PluginCtx = ctx;
  co.WorkspaceRoot = root;
  co.ReasoningLanguage = cfg.ReasoningLanguage();
  co.DisableColdResumePrune = !cfg.ColdResumePruneEnabled();
  co.Shell = ws.Bash.Shell;
  co.SandboxSpec = ws.Bash;
  co.OnRemember = [root](const std::string& rule) { return RememberPermissionRule(root, rule); };
  co.ApprovalTimeout = o.ApprovalTimeout;
  // The controller only holds weak ends: it owns the agent already.
  std::weak_ptr<agent::Agent> weak_agent = ag;
  // Locking gives a strong pointer that keeps the agent alive through the compaction. An agent
  // already gone counts as nothing to do: this answers Ok, and the pruning below answers 0.
  co.Compactor = [weak_agent](const Context& cctx, const std::string& instructions) -> Status {
    auto a = weak_agent.lock();
    return a ? a->CompactNow(cctx, instructions) : Status(Ok());
  };
  co.PruneStaleToolResults = [weak_agent]() -> Result<int64_t> {
    auto a = weak_agent.lock();
    if (!a) return int64_t{0};
    auto [stats, st] = a->PruneStaleToolResults();
    if (!st.ok()) return st.error();
    return stats.Results;
  };
  co.Audit = std::make_shared<sessionaudit::Log>();
  // Set before the options are moved, because from here the controller owns the jobs and the
  // clean-up. No step after this returns an error, so nothing is left without an owner.
  unwind.done = true;
  auto controller = control::Controller::New(std::move(co));
  controller->SetAutoPlan(cfg.Agent.AutoPlan);  // the controller reads the mode as configured
  // Closes the circle: the gate inside the runner needs the approver, the controller needs the
  // runner, and the approver needs the controller. It has to happen before the controller is
  // returned and a turn can start.
  approver->Bind(controller);
  // Whoever saves a narrowing (a hand edit, another window), it holds from the next check on.
  controller->FollowSavedPermissions(SavedPermissionsWatch(root));
  return controller;
}

}  // namespace vusk::boot
