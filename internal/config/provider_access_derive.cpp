// Derivation of a first access list; kept apart because it needs model resolution.
#include <set>

#include "internal/config/legacy_providers.h"
#include "internal/config/provider_access.h"
#include "internal/config/strutil.h"

namespace vusk::config {

// A list with any element, even a blank one, counts as existing and is left alone.
void NormalizeLegacyDesktopProviderAccess(Config* cfg) {
  if (cfg == nullptr || !cfg->Desktop.ProviderAccess.empty()) return;
  StringList names;
  std::set<std::string> seen;
  auto collect = [&](std::string_view provider_name) {
    std::string name = desktopProviderAccessNameForConfig(cfg, provider_name);
    if (!name.empty() && seen.insert(name).second) names.push_back(std::move(name));
  };

  // References are collected before the provider entries, so the default model's provider leads
  // the list if it is usable.
  StringList refs = {cfg->DefaultModel, cfg->Agent.PlannerModel, cfg->Agent.SubagentModel,
                     cfg->Agent.AutoPlanClassifier};
  for (const auto& [skill, ref] : cfg->Agent.SubagentModels) refs.push_back(ref);
  refs.push_back(cfg->Bot.Model);
  for (const BotConnectionConfig& c : cfg->Bot.Connections) refs.push_back(c.Model);
  for (const std::string& ref : refs) {
    std::optional<ProviderEntry> entry = cfg->ResolveModel(ref);
    if (entry && entry->Configured()) collect(entry->Name);
  }

  for (const ProviderEntry& p : cfg->Providers) {
    bool has_model = !p.Models.empty() || !p.Model.empty();
    if (!has_model) continue;
    // A legacy MiMo name is enough without a key; other entries must be configured.
    if (!legacyMimoProviderName(p.Name).empty() || p.Configured()) collect(p.Name);
  }

  // With nothing usable the config stays exactly as it was.
  if (names.empty()) return;
  cfg->Desktop.ProviderAccess = std::move(names);
  // The names are already mapped, but the "deepseek" entry and the model references still have to
  // follow the new list.
  normalizeDesktopOfficialProviderAccess(cfg);
}

}  // namespace vusk::config
