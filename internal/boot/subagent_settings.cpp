/*
 * Decides which model and effort a skill's subagent asks for, under which identity its run is
 * recorded, and opens the store for such runs. SubagentModelRef and SubagentEffortRef share one
 * lookup order over the configuration. SubagentEffectiveIdentity turns the result into a label and
 * reports no errors, falling back to the text as given.
 */
#include "internal/boot/subagent_settings.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/config/effort.h"
#include "internal/installsource/names.h"

namespace vusk::boot {
namespace {

std::string Replaced(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

// The first of the per-name table's entries for the skill's keys, the skill's own value and
// the value for all subagents that is not blank.
std::string ProfileRef(const config::StringMap* table, std::string_view own,
                       std::string_view shared, std::string_view name) {
  // A per-name entry beats the skill's own value. A blank entry counts as absent, so the search
  // goes on to the next spelling.
  if (table != nullptr) {
    for (const std::string& key : SubagentModelKeys(name)) {
      auto it = table->find(key);
      if (it != table->end() && !TrimSpace(it->second).empty()) return Trimmed(it->second);
    }
  }
  return installsource::firstNonEmpty({own, shared});
}

}  // namespace

// The exact spelling comes first, then the variants, without duplicates: "a-b_c" gives "a-b_c",
// "a_b_c" and "a-b-c", while "review" gives one key and a blank name none.
std::vector<std::string> SubagentModelKeys(std::string_view name) {
  const std::string base = Trimmed(name);
  std::vector<std::string> keys;
  for (std::string key : {base, Replaced(base, '-', '_'), Replaced(base, '_', '-')}) {
    if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) {
      keys.push_back(std::move(key));
    }
  }
  return keys;
}

std::string SubagentModelRef(const config::Config* cfg, const skill::Skill& s) {
  if (cfg == nullptr) return Trimmed(s.Model);
  return ProfileRef(&cfg->Agent.SubagentModels, s.Model, cfg->Agent.SubagentModel, s.Name);
}

std::string SubagentEffortRef(const config::Config* cfg, const skill::Skill& s) {
  if (cfg == nullptr) return Trimmed(s.Effort);
  return ProfileRef(&cfg->Agent.SubagentEfforts, s.Effort, cfg->Agent.SubagentEffort, s.Name);
}

std::pair<std::string, std::string> SubagentEffectiveIdentity(
    const config::Config* cfg, std::string_view base_ref, const config::ProviderEntry* base,
    std::string_view requested_model, std::string_view requested_effort) {
  config::ProviderEntry entry = base != nullptr ? *base : config::ProviderEntry{};
  const std::string requested = Trimmed(requested_model);
  const std::string ref = requested.empty() ? Trimmed(base_ref) : requested;
  if (cfg != nullptr && !ref.empty()) {
    if (std::optional<config::ProviderEntry> resolved = cfg->ResolveModel(ref)) {
      entry = std::move(*resolved);
    } else if (!requested.empty()) {
      // A requested model that does not resolve still appears in the identity, beside the base
      // entry's provider name. A base reference that does not resolve leaves the entry as it was.
      entry.Model = ref;
    }
  } else if (!requested.empty()) {
    entry.Model = requested;
  }
  if (const std::string effort = Trimmed(requested_effort); !effort.empty()) {
    Result<std::string> normalized = config::NormalizeEffort(&entry, effort);
    // An effort that cannot be normalized is recorded as typed; ResolveSubagentProvider returns an
    // error in that case.
    entry.Effort = normalized.ok() ? *normalized : effort;
  }
  const std::string name = Trimmed(entry.Name);
  const std::string model = Trimmed(entry.Model);
  std::string identity;
  if (!name.empty() && !model.empty()) {
    // Name "ds" with model "m" gives "ds/m"; if either is blank, the first non-empty of name,
    // model and reference stands alone.
    identity = name + "/" + model;
  } else {
    identity = installsource::firstNonEmpty({name, model, ref});
  }
  return {identity, Trimmed(config::EffectiveEffort(&entry))};
}

Result<std::shared_ptr<agent::SubagentStore>> NewSubagentStore(std::string_view session_dir) {
  const std::string dir = Trimmed(session_dir);
  // No session folder means no store, which is a success with a null pointer; callers must test
  // for it.
  if (dir.empty()) return std::shared_ptr<agent::SubagentStore>();
  std::shared_ptr<agent::SubagentStore> store = agent::SubagentStore::ForSessionDir(dir);
  if (store == nullptr) return std::shared_ptr<agent::SubagentStore>();
  // Runs before the store is handed out, so no run started through it can be among those closed as
  // stale.
  Result<int> cleaned = store->CleanupStaleRunning();
  if (!cleaned.ok()) return Error::Wrap("cleanup stale subagents", std::move(cleaned).error());
  return store;
}

}  // namespace vusk::boot
