#include "internal/config/load.h"

#include <algorithm>
#include <set>

#include "internal/config/child_env.h"
#include "internal/config/credentials.h"
#include "internal/config/effort.h"
#include "internal/config/gateway_mode.h"
#include "internal/config/legacy_providers.h"
#include "internal/config/mcp_command.h"
#include "internal/config/mcpjson.h"
#include "internal/config/paths.h"
#include "internal/config/pricing.h"
#include "internal/config/provider_access.h"
#include "internal/config/strutil.h"
#include "internal/config/toml_decode.h"

namespace vusk::config {
namespace {

std::string InRoot(const std::string& root, std::string_view name) {
  return root == "." ? std::string(name) : JoinPath({root, name});
}

// Whether a file that exists and parses defines `section.key` (an empty key: the section).
bool FileDefines(const std::string& path, std::string_view section, std::string_view key) {
  if (!pathExists(path)) return false;
  Result<toml::table> doc = readTOMLFile(path);
  if (!doc.ok()) return false;
  const toml::table* t = (*doc)[section].as_table();
  if (t == nullptr) return false;
  return key.empty() || t->get(key) != nullptr;
}

}  // namespace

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
  for (PluginEntry& p : cfg->Plugins) p.expansionEnv = copy;
}

void mergeMCPJSON(Config* cfg, const std::vector<PluginEntry>& plugins) {
  if (cfg == nullptr) return;
  std::set<std::string> taken;
  for (const PluginEntry& p : cfg->Plugins) taken.insert(p.Name);
  for (const PluginEntry& p : plugins) {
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
  for (PluginEntry& p : cfg->Plugins) p.Tier.clear();
}

void normalizeEffortConfig(Config* cfg) {
  if (cfg == nullptr) return;
  for (ProviderEntry& p : cfg->Providers) normalizeProviderEffortFields(&p);
}

void normalizeLegacyEffort(Config* cfg) {
  if (cfg == nullptr) return;
  for (ProviderEntry& p : cfg->Providers) {
    if (EqualFold(TrimSpace(p.Effort), "off")) p.Effort.clear();
  }
}

Result<Config> LoadForRoot(std::string_view root_in) {
  const std::string root = resolveRoot(root_in);
  const std::optional<StringMap> project_env = loadDotEnvForRoot(root);

  Config cfg = Default();
  setExpansionEnv(&cfg, project_env);
  const std::string project_path = InRoot(root, "vusk.toml");
  const std::string user_path = userConfigLoadPath();
  std::vector<std::string> sources;
  if (!user_path.empty()) {
    sources.push_back(user_path);
    VUSK_TRY(mergeRuntimeTOMLFile(&cfg, user_path));
  }
  sources.push_back(project_path);

  const int64_t max_steps = cfg.Agent.MaxSteps;
  const int64_t planner_max_steps = cfg.Agent.PlannerMaxSteps;
  const std::string legal_source = cfg.Desktop.PrimaryLegalSource;
  VUSK_TRY(mergeRuntimeTOMLFile(&cfg, project_path));
  cfg.Agent.MaxSteps = max_steps;
  cfg.Agent.PlannerMaxSteps = planner_max_steps;
  cfg.Desktop.PrimaryLegalSource = legal_source;

  // Names of tool servers that a project (vusk.toml or .mcp.json) supplied.
  std::set<std::string> project_plugins;
  auto plugins = VUSK_TRY(mergeTOMLPluginsWithScopes(sources));
  cfg.Plugins.clear();
  for (auto& [entry, scope] : plugins) {
    if (scope == "project") project_plugins.insert(entry.Name);
    cfg.Plugins.push_back(std::move(entry));
  }

  ProviderMerge providers = VUSK_TRY(mergeTOMLProviders(sources));
  if (providers.found) {
    cfg.Providers = std::move(providers.providers);
    cfg.providerSources = std::move(providers.sources);
    cfg.shadowedProjectProviders = std::move(providers.shadowed);
  }
  ProviderAccessMerge access = VUSK_TRY(mergeTOMLProviderAccess(sources));
  if (access.found) cfg.Desktop.ProviderAccess = std::move(access.names);

  std::vector<PluginEntry> mcp = VUSK_TRY(loadMCPJSON(InRoot(root, ".mcp.json")));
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
  normalizeLegacyMimoCustomProviders(&cfg);
  normalizeLegacyProviderModels(&cfg);
  normalizeDesktopOfficialProviderAccess(&cfg);
  normalizeOfficialDeepSeekModels(&cfg);
  applyDeepSeekOfficialDefaultPricing(&cfg);
  backfillDeepSeekOfficialPrices(&cfg);
  normalizeEffortConfig(&cfg);
  backfillDeepSeekPro(&cfg);
  applyGatewayMode(&cfg);
  cfg.Agent.AutoPlan = userAutoPlanMode();
  cfg.CredentialsStore = credentialsStoreMode();
  setExpansionEnv(&cfg, project_env);

  // Settings a shared project supplies must not pull stored secrets into addresses, headers,
  // arguments or proxy credentials, nor send a file outside the project as the system prompt.
  const std::set<std::string> secrets = childSecretEnvNames();
  for (PluginEntry& p : cfg.Plugins) {
    if (project_plugins.contains(p.Name)) p.expansionBlocked = secrets;
  }
  if (FileDefines(project_path, "network", "")) cfg.expansionBlocked = secrets;
  cfg.systemPromptFileFromProject = FileDefines(project_path, "agent", "system_prompt_file");

  resolveProviderCredentialsForRoot(root, &cfg);
  return cfg;
}

Result<Config> Load() { return LoadForRoot("."); }

}  // namespace vusk::config
