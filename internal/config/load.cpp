/*
 * Assembles one Config record through a fixed chain of merges and in-place passes, each working on
 * what the earlier ones left. LoadForRoot drives the chain; the smaller functions that take a
 * Config pointer are steps of it and do nothing on null. Plugins, providers and the access list
 * are merged from the files again after the plain decode, by rules of their own. Expansion blocks
 * and provider credentials come last, when those lists are final.
 */
#include "internal/config/load.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/base/log.h"
#include "internal/config/child_env.h"
#include "internal/config/credentials.h"
#include "internal/config/effort.h"
#include "internal/config/gateway_mode.h"
#include "internal/config/legacy_providers.h"
#include "internal/config/mcp_command.h"
#include "internal/config/mcpjson.h"
#include "internal/config/paths.h"
#include "internal/config/plugin_credentials.h"
#include "internal/config/pricing.h"
#include "internal/config/provider_access.h"
#include "internal/config/strutil.h"
#include "internal/config/toml_decode.h"
#include "internal/fileutil/oserror.h"

namespace vusk::config {
namespace {

// For "." the bare name is kept, so the path stays plain vusk.toml.
std::string InRoot(const std::string& root, std::string_view name) {
  return root == "." ? std::string(name) : JoinPath({root, name});
}

// Every dotted key of a document down to its leaves ("network.proxy.password"); an array of
// tables counts as one key ("plugins").
void CollectKeys(const toml::table& t, const std::string& prefix, std::set<std::string>* out) {
  for (const auto& [k, v] : t) {
    std::string key = prefix.empty() ? std::string(k.str()) : prefix + "." + std::string(k.str());
    // Only leaves are inserted, so an empty table leaves no key.
    if (const toml::table* sub = v.as_table()) {
      CollectKeys(*sub, key, out);
    } else {
      out->insert(std::move(key));
    }
  }
}

// The project's vusk.toml, parsed (after its tier repair); none when there is no such file.
Result<std::optional<toml::table>> ReadProjectFile(const std::string& path) {
  // The repair runs before the read, so the parsed table reflects the repaired file. Its status is
  // judged only afterwards: a missing file is no error, and a failed repair of a readable file is
  // merely logged.
  Status repaired = migrateLegacyMCPTiersFile(path);
  Result<toml::table> doc = readTOMLFile(path);
  if (!doc.ok()) {
    if (fileutil::ErrnoOf(doc.error()) == ENOENT) return std::optional<toml::table>();
    // The read's own error says it: the repair failed on the same file.
    return Error::Wrap("config " + path, std::move(doc).error());
  }
  if (!repaired.ok()) {
    log::Warn("config", "config: legacy mcp tier migration failed",
              {{"path", path}, {"err", repaired.error().Text()}});
  }
  return std::optional<toml::table>(std::move(*doc));
}

}  // namespace

// Starts from fresh defaults with only the user file on top, so a project's agent.auto_plan has no
// say. A failed merge is ignored, and any value other than on or ask reads as "off".
std::string userAutoPlanMode() {
  Config cfg = Default();
  if (std::string user = userConfigLoadPath(); !user.empty()) (void)mergeFile(&cfg, user);
  const std::string mode = TrimLower(cfg.Agent.AutoPlan);
  return mode == "on" || mode == "ask" ? "on" : "off";
}

void setExpansionEnv(Config* cfg, const std::optional<StringMap>& env) {
  if (cfg == nullptr) return;
  StringMap copy = env ? *env : StringMap{};
  cfg->expansionEnv = copy;
  // Each plugin holds its own copy, so plugins added later have none until this runs again.
  for (PluginEntry& p : cfg->Plugins) p.expansionEnv = copy;
}

void mergeMCPJSON(Config* cfg, const std::vector<PluginEntry>& plugins) {
  if (cfg == nullptr) return;
  std::set<std::string> taken;
  for (const PluginEntry& p : cfg->Plugins) taken.insert(p.Name);
  for (const PluginEntry& p : plugins) {
    // The insert fails for a name already held, so the first entry wins, both against existing
    // plugins and within the given list.
    if (!taken.insert(p.Name).second) continue;
    cfg->Plugins.push_back(p);
  }
}

void normalizePluginCommandLines(Config* cfg) {
  if (cfg == nullptr) return;
  for (PluginEntry& p : cfg->Plugins) p = NormalizePluginCommandLine(std::move(p)).first;
}

void normalizeLegacyMCPTiers(Config* cfg) {
  if (cfg == nullptr) return;
  // Clears in memory what the file repair removes on disk, which also covers a file whose repair
  // failed.
  for (PluginEntry& p : cfg->Plugins) p.Tier.clear();
}

void normalizeEffortConfig(Config* cfg) {
  if (cfg == nullptr) return;
  for (ProviderEntry& p : cfg->Providers) normalizeProviderEffortFields(&p);
}

void normalizeLegacyEffort(Config* cfg) {
  if (cfg == nullptr) return;
  for (ProviderEntry& p : cfg->Providers) {
    // Only "off" is dropped: " OFF " becomes empty, while other values stay for
    // normalizeEffortConfig later in the load.
    if (EqualFold(TrimSpace(p.Effort), "off")) p.Effort.clear();
  }
}

Result<Config> LoadForRoot(std::string_view root_in, bool trusted) {
  const std::string root = resolveRoot(root_in);
  const std::optional<StringMap> project_env = loadDotEnvForRoot(root);

  Config cfg = Default();
  setExpansionEnv(&cfg, project_env);
  const std::string project_path = InRoot(root, "vusk.toml");
  const std::string user_path = userConfigLoadPath();
  // The project path must stay last: plugin_sources drops it below with pop_back.
  std::vector<std::string> sources;
  if (!user_path.empty()) {
    sources.push_back(user_path);
    VUSK_TRY(mergeRuntimeTOMLFile(&cfg, user_path));
  }
  sources.push_back(project_path);

  // The project file, less what must wait until the workspace is trusted.
  std::optional<toml::table> project = VUSK_TRY(ReadProjectFile(project_path));
  StringList held;
  // Copied before the project is decoded over the record, because keepUserRulesUnderProject needs
  // the rules as the user's file left them.
  const PermissionsConfig user_permissions = cfg.Permissions;
  if (project) {
    if (!trusted) held = holdBackUntrustedSettings(&*project, cfg);
    // These three values are put back after the decode, so no project file, trusted or not, can
    // change them. With 50 here and 10 in the project, MaxSteps ends at 50.
    const int64_t max_steps = cfg.Agent.MaxSteps;
    const int64_t planner_max_steps = cfg.Agent.PlannerMaxSteps;
    const std::string legal_source = cfg.Desktop.PrimaryLegalSource;
    if (Status st = decodeTOMLInto(*project, &cfg); !st.ok()) {
      return Error::Wrap("config " + project_path, std::move(st).error());
    }
    cfg.Agent.MaxSteps = max_steps;
    cfg.Agent.PlannerMaxSteps = planner_max_steps;
    cfg.Desktop.PrimaryLegalSource = legal_source;
    // An untrusted project adds deny and ask rules; it never takes the user's away.
    if (!trusted) keepUserRulesUnderProject(&cfg, user_permissions);
    // Collected after the hold-back, so keys removed from an untrusted project do not count as set
    // by it.
    CollectKeys(*project, "", &cfg.projectKeys);
    cfg.systemPromptFileFromProject = cfg.projectKeys.contains("agent.system_prompt_file");
  }

  // Names of tool servers that a project (vusk.toml or .mcp.json) supplied.
  std::set<std::string> project_plugins;
  std::vector<std::string> plugin_sources = sources;
  // The merge works from paths, not from the table trimmed above, so an untrusted project has to
  // be left out here. `sources` stays whole for the provider and access merges.
  if (!trusted) plugin_sources.pop_back();
  auto plugins = VUSK_TRY(mergeTOMLPluginsWithScopes(plugin_sources));
  // The merged list replaces what the decodes left; appending to it would list plugins twice.
  cfg.Plugins.clear();
  for (auto& [entry, scope] : plugins) {
    if (scope == "project") project_plugins.insert(entry.Name);
    cfg.Plugins.push_back(std::move(entry));
  }

  ProviderMerge providers = VUSK_TRY(mergeTOMLProviders(sources));
  // When no file holds a provider, the built-in list stays.
  if (providers.found) {
    cfg.Providers = std::move(providers.providers);
    cfg.providerSources = std::move(providers.sources);
    cfg.shadowedProjectProviders = std::move(providers.shadowed);
  }
  ProviderAccessMerge access = VUSK_TRY(mergeTOMLProviderAccess(sources));
  if (access.found) cfg.Desktop.ProviderAccess = std::move(access.names);

  std::vector<PluginEntry> mcp = VUSK_TRY(loadMCPJSON(InRoot(root, ".mcp.json")));
  // The file is read even for an untrusted root, so a broken one still fails the load; its servers
  // are then dropped and only the file name is recorded.
  if (!trusted) {
    if (!mcp.empty()) held.push_back(".mcp.json");
    mcp.clear();
  }
  // Must run before mergeMCPJSON adds these names, so that only servers really taken from
  // .mcp.json are marked as the project's.
  for (const PluginEntry& p : mcp) {
    if (cfg.Plugins.end() == std::find_if(cfg.Plugins.begin(), cfg.Plugins.end(),
                                          [&p](const PluginEntry& q) { return q.Name == p.Name; })) {
      project_plugins.insert(p.Name);
    }
  }
  mergeMCPJSON(&cfg, mcp);
  mergeMCPJSON(&cfg, loadLegacyMCP(legacyConfigPath()));

  normalizePluginCommandLines(&cfg);
  normalizeLegacyEffort(&cfg);
  normalizeLegacyMCPTiers(&cfg);
  // Missing MiMo providers are created first, so the later passes treat them like entries from a
  // file.
  normalizeLegacyMimoCustomProviders(&cfg);
  normalizeLegacyProviderModels(&cfg);
  normalizeDesktopOfficialProviderAccess(&cfg);
  normalizeOfficialDeepSeekModels(&cfg);
  applyDeepSeekOfficialDefaultPricing(&cfg);
  backfillDeepSeekOfficialPrices(&cfg);
  normalizeEffortConfig(&cfg);
  // Runs after the pricing and effort passes, so they do not touch the pro entry it adds.
  backfillDeepSeekPro(&cfg);
  applyGatewayMode(&cfg);
  cfg.Agent.AutoPlan = userAutoPlanMode();
  cfg.CredentialsStore = credentialsStoreMode();
  // The plugin list was rebuilt since the first call, so its entries need the map now.
  setExpansionEnv(&cfg, project_env);

  // Settings a shared project supplies must not pull stored secrets into addresses, headers,
  // arguments, paths or proxy credentials. Which file set a field decides (see expandField).
  noteProviderKeyEnvNames(cfg);
  const std::set<std::string> secrets = childSecretEnvNames();
  // Servers from the user's file or the legacy file are not in project_plugins and get no block
  // set here.
  for (PluginEntry& p : cfg.Plugins) {
    if (project_plugins.contains(p.Name)) p.expansionBlocked = PluginExpansionBlocked(p, secrets);
  }
  cfg.expansionBlocked = secrets;
  cfg.ProjectTrusted = trusted;
  cfg.HeldBackProjectKeys = std::move(held);

  // Comes after the backfill and gateway mode, so providers they added or changed are resolved
  // too.
  resolveProviderCredentialsForRoot(root, &cfg);
  return cfg;
}

Result<Config> Load(bool trusted) { return LoadForRoot(".", trusted); }

}  // namespace vusk::config
