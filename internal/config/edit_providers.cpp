// Setters of models and provider entries.
#include <utility>

#include "internal/base/format.h"
#include "internal/config/edit.h"
#include "internal/config/effort.h"
#include "internal/config/strutil.h"

namespace vusk::config {

Status SetDefaultModel(Config* cfg, std::string_view reference) {
  const std::string ref(TrimSpace(reference));
  if (ref.empty()) return Error::New("set default: empty name");
  // The resolved entry is only a check that the reference works. What gets stored is the trimmed
  // reference itself, so it is resolved again at each later use.
  if (!cfg->ResolveModel(ref)) {
    return Error::New("set default: no such model " + Quote(ref) + " (configured: " +
                      cfg->providerNames() + ")");
  }
  cfg->DefaultModel = ref;
  return Ok();
}

Status SetPlannerModel(Config* cfg, std::string_view provider_name) {
  // Only an exactly empty name clears the planner; the name is not trimmed, so a string of blanks
  // goes on to the provider lookup.
  if (provider_name.empty()) {
    cfg->Agent.PlannerModel.clear();
    return Ok();
  }
  if (cfg->Provider(provider_name) == nullptr) {
    return Error::New("set planner: no provider " + Quote(provider_name) + " (configured: " +
                      cfg->providerNames() + ")");
  }
  cfg->Agent.PlannerModel = std::string(provider_name);
  return Ok();
}

Status SetProviderEffort(Config* cfg, std::string_view provider_name, std::string_view level) {
  ProviderEntry* entry = cfg->Provider(provider_name);
  if (entry == nullptr) return Error::New("set provider effort: no provider " + Quote(provider_name));
  // "auto" and "off" both end up as an empty Effort, so the two cannot be told apart afterwards.
  std::string normalized = normalizeEffortLevel(level);
  // Whether the provider supports the level is checked where the effort is used.
  entry->Effort = (normalized == "auto" || normalized == "off") ? std::string() : normalized;
  return Ok();
}

Status SetProviderThinking(Config* cfg, std::string_view provider_name, std::string_view mode) {
  ProviderEntry* entry = cfg->Provider(provider_name);
  if (entry == nullptr) {
    return Error::New("set provider thinking: no provider " + Quote(provider_name));
  }
  // The mode is stored in trimmed lower case without a check against a list, so an unknown word is
  // accepted here.
  entry->Thinking = TrimLower(mode);
  return Ok();
}

bool providerHasAnyModel(const ProviderEntry& entry) {
  // Blank strings do not count as models, so an entry with Model " " and Models {""} has none.
  if (!TrimSpace(entry.Model).empty()) return true;
  for (const std::string& m : entry.Models) {
    if (!TrimSpace(m).empty()) return true;
  }
  return false;
}

Status validateProvider(const ProviderEntry& entry) {
  // The name is tested first because the later messages quote it. Only the first missing field is
  // reported.
  if (TrimSpace(entry.Name).empty()) return Error::New("provider: name is required");
  const std::string name = Quote(entry.Name);
  if (TrimSpace(entry.Kind).empty()) return Error::New("provider " + name + ": kind is required");
  if (TrimSpace(entry.BaseURL).empty()) {
    return Error::New("provider " + name + ": base_url is required");
  }
  if (!providerHasAnyModel(entry)) return Error::New("provider " + name + ": model is required");
  return Ok();
}

Status UpsertProvider(Config* cfg, ProviderEntry entry) {
  // Runs before validation, so the checks and the stored entry both see the normalised fields. A
  // validation failure returns before the document is touched.
  normalizeProviderEffortFields(&entry);
  VUSK_TRY(validateProvider(entry));
  // An existing entry is replaced whole and keeps its place in the list. Nothing is merged, so a
  // field the caller left unset loses its old value.
  if (ProviderEntry* existing = cfg->Provider(entry.Name)) {
    *existing = std::move(entry);
  } else {
    cfg->Providers.push_back(std::move(entry));
  }
  return Ok();
}

bool ModelRefsProvider(std::string_view reference, std::string_view provider) {
  std::string_view ref = TrimSpace(reference);
  std::string_view name = TrimSpace(provider);
  if (ref.empty() || name.empty()) return false;
  if (ref == name) return true;
  size_t slash = ref.find('/');
  // Compares the complete part before the first slash: "p1/m" refers to "p1", but "p10/m" does
  // not, which a plain prefix test would get wrong.
  return slash != std::string_view::npos && ref.substr(0, slash) == name;
}

bool modelRefTargetsProvider(const Config& cfg, std::string_view reference,
                             std::string_view provider) {
  if (ModelRefsProvider(reference, provider)) return true;
  // Catches references that do not spell out the provider, such as a bare model name. This works
  // only while the provider is still in the document.
  std::optional<ProviderEntry> resolved = cfg.ResolveModel(reference);
  return resolved && resolved->Name == provider;
}

std::string providerRemovalFallback(const Config& cfg, std::string_view removed) {
  bool skipped = false;
  for (const ProviderEntry& e : cfg.Providers) {
    // Skips just the first entry of that name, the same one RemoveProvider erases, so a second
    // entry with an equal name can still be the fallback.
    if (!skipped && e.Name == removed) {
      skipped = true;
      continue;
    }
    if (e.Configured() && (!e.Models.empty() || !e.Model.empty())) return e.Name;
  }
  return {};
}

Status RemoveProvider(Config* cfg, std::string_view name_in) {
  const std::string name(TrimSpace(name_in));
  // The list size stands for "not found", as no valid index can equal it.
  size_t index = cfg->Providers.size();
  for (size_t i = 0; i < cfg->Providers.size(); ++i) {
    if (cfg->Providers[i].Name == name) {
      index = i;
      break;
    }
  }
  if (index == cfg->Providers.size()) {
    return Error::New("remove provider: no provider " + Quote(name));
  }
  // All references are tested before the erase, because afterwards ResolveModel could no longer
  // lead a bare model name back to this provider.
  const bool default_hit = modelRefTargetsProvider(*cfg, cfg->DefaultModel, name);
  const bool planner_hit = modelRefTargetsProvider(*cfg, cfg->Agent.PlannerModel, name);
  const bool subagent_hit = modelRefTargetsProvider(*cfg, cfg->Agent.SubagentModel, name);
  // The keys are collected first and the map is changed later, since erasing inside the range loop
  // would invalidate its iterator.
  StringList subagent_keys;
  for (const auto& [key, ref] : cfg->Agent.SubagentModels) {
    if (modelRefTargetsProvider(*cfg, ref, name)) subagent_keys.push_back(key);
  }
  std::string fallback;
  if (default_hit || planner_hit || subagent_hit || !subagent_keys.empty()) {
    fallback = providerRemovalFallback(*cfg, name);
  }
  // The default model may not be left empty, so this fails before anything has changed. The
  // planner and subagent references may become empty and do not block the removal.
  if (default_hit && fallback.empty()) {
    return Error::New("remove provider: " + Quote(name) +
                      " is referenced by default_model and no other configured provider exists");
  }
  cfg->Providers.erase(cfg->Providers.begin() + static_cast<std::ptrdiff_t>(index));
  // The fallback is a provider name without a model: removing "p1" turns "p1/m" into "p2" when
  // "p2" is the first usable entry.
  if (default_hit) cfg->DefaultModel = fallback;
  if (planner_hit) cfg->Agent.PlannerModel = fallback;
  if (subagent_hit) cfg->Agent.SubagentModel = fallback;
  for (const std::string& key : subagent_keys) {
    // Without a fallback the key is removed, so no subagent entry is left with an empty reference.
    if (fallback.empty()) {
      cfg->Agent.SubagentModels.erase(key);
    } else {
      cfg->Agent.SubagentModels[key] = fallback;
    }
  }
  return Ok();
}

}  // namespace vusk::config
